// The socket listener: owns an endpoint's Unix-domain socket. It binds only
// inside a folder it can trust (see ipclibSocketUdsPosix.h), accepts every
// connection without blocking, runs a server handshake on it and turns an
// accepted handshake into a started link carrying the first stream.
//
// Peers: each connection's pid, uid and gid are read from the socket at
// accept; the link reports them (and the user's name) as the peer's.
// Threads: the accept handler and every handshake run on the library's
// queue; several handshakes progress at once. The mutex guards only the
// listening socket and the pending handshakes and is never held while a
// callback runs. Handshake callbacks reach the listener weakly.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ipc/ipclib/ipclibLinkListener.h"
#include "ipc/ipclib/ipclibSocketUdsPosix.h"

namespace quelt::ipc {

class TvIpclibLinkHandshakeUdsPosix;

class TvIpclibLinkListenerUdsPosix : public TvIpclibLinkListener {
 public:
  static std::shared_ptr<TvIpclibLinkListenerUdsPosix> make(
      const _GUID& ep, uint32_t flags, const TaskExecutorPtr& executor,
      TvIpclibIncomingStreamCallback onIncomingStream, TvIpclibLinkOpenedCallback onLinkOpened,
      TvIpclibLinkClosedCallback onLinkClosed);
  ~TvIpclibLinkListenerUdsPosix() override;

  TvIpcStatusCode start(uint32_t& platformError) override;
  TvIpcStatusCode stop(uint32_t& platformError) override;
  TvIpcStatusCode accepting(uint32_t& platformError) override;

  size_t getPendingHandshakeCount() const;
  // Runs the server handshake on a connection that was accepted, from a peer with these
  // credentials: what the accept handler does with each connection.
  void acceptConnection(SharedSocket socket, const PeerCredentials& peer);

  static std::string guidToString(const _GUID& guid) { return quelt::ipc::guidToString(guid); }
  static void configureUnixSocket(int fd) { quelt::ipc::configureUnixSocket(fd); }
  static TvIpcStatusCode posixStatusToIpcStatus(int errorNumber) {
    return quelt::ipc::posixStatusToIpcStatus(errorNumber);
  }

 private:
  using Handshake = std::shared_ptr<TvIpclibLinkHandshakeUdsPosix>;
  using TvIpclibLinkListener::TvIpclibLinkListener;

  TvIpcStatusCode acceptRemoteConnection();
  void onRemoteInfoRecv(const Handshake& handshake);
  void onRemoteConnectionAbort(const Handshake& handshake);
  void onRemoteConnectionComplete(const Handshake& handshake);
  // False when the handshake was no longer pending (a stop took it).
  bool removePending(const Handshake& handshake);
  void releaseAccepted(const std::shared_ptr<TvIpclibLink>& link,
                       const std::shared_ptr<TvIpclibStream>& stream);
  // A handshake that ends after its listener went: its link is failed.
  static void abandon(const Handshake& handshake);

  IpcWait m_acceptWait;
  SharedSocket m_socket;
  std::vector<Handshake> m_pending;
  bool m_running = false;
  mutable std::shared_mutex m_mutex;
};

}  // namespace quelt::ipc
