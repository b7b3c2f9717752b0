// The handshake that begins every new socket connection, on either side.
//
// The client sends a 40-byte block followed by the first stream's name (and a
// zero byte); the server reads it, lets its owner decide on the stream
// (onRecvPeerInfo, from which the owner calls sendHandshakeMsg with its
// verdict) and answers with its own 40-byte block. Each side learns the
// other's link and stream ids, flags and version; the client learns the
// verdict. See ipclibWire.h for the layout.
//
// Driven by readiness events of the socket, on the library's queue; it never
// blocks a thread. A handshake ends with exactly one of onComplete and
// onAbort; every callback runs without the handshake's mutex and with a
// shared reference, so an owner may drop its own reference from it.
// Bounds: a peer's stream name longer than kMaxStreamNameSize fails the
// handshake; a server handshake that has not finished within 5 seconds
// aborts, so a silent client holds nothing for long. The client side is
// bounded by the connector's own wait.
// Peer credentials come from the socket (SO_PEERCRED) as the kernel recorded
// them at connect time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/ipclib/ipclibLinkBufferUdsPosix.h"
#include "ipc/ipclib/ipclibSocketUdsPosix.h"
#include "ipc/ipclib/ipclibTaskUtil.h"

namespace quelt::ipc {

class TvIpclibLink;
class TvIpclibStream;

class TvIpclibLinkHandshakeUdsPosix
    : public std::enable_shared_from_this<TvIpclibLinkHandshakeUdsPosix> {
 public:
  using Callback = std::function<void(std::shared_ptr<TvIpclibLinkHandshakeUdsPosix>)>;
  enum class Side { Server, Client };

  class ConstructorKey {
    friend class TvIpclibLinkHandshakeUdsPosix;
    ConstructorKey() = default;
  };

  static std::shared_ptr<TvIpclibLinkHandshakeUdsPosix> makeServer(
      const _GUID& ep, const TaskExecutorPtr& executor, SharedSocket socket,
      const PeerCredentials& peer, Callback onRecvPeerInfo, Callback onAbort, Callback onComplete);
  static std::shared_ptr<TvIpclibLinkHandshakeUdsPosix> makeClient(
      const _GUID& ep, const TaskExecutorPtr& executor, SharedSocket socket,
      std::shared_ptr<TvIpclibLink> link, std::shared_ptr<TvIpclibStream> stream, uint32_t version,
      Callback onRecvPeerInfo, Callback onAbort, Callback onComplete);

  TvIpclibLinkHandshakeUdsPosix(ConstructorKey, Side side, const _GUID& ep,
                                const TaskExecutorPtr& executor, SharedSocket socket);
  ~TvIpclibLinkHandshakeUdsPosix();

  TvIpcStatusCode listenHandshakeMsg();
  TvIpcStatusCode sendHandshakeMsg(TvIpcStatusCode status);
  // The peer's process id from the socket's credentials.
  TvIpcStatusCode getPeerPid(uint32_t& pid);
  // The peer's process id and the name of the user it runs as.
  TvIpcStatusCode getPeerAuthInfo(uint32_t& pid, std::string& userName);
  // The peer's effective user id from the socket's credentials.
  uint32_t getPeerUserId() const { return static_cast<uint32_t>(m_peer.uid); }

  // Read after onRecvPeerInfo.
  std::string getPeerStreamName() const;
  uint32_t getVersion() const;
  uint32_t getPeerVersion() const;
  uint64_t getPeerLinkId() const;
  uint32_t getPeerLinkFlags() const;
  uint64_t getPeerStreamId() const;
  uint32_t getPeerStreamFlags() const;
  TvIpcStatusCode getStatus() const;
  int getSocketFd() const { return m_socket.get(); }
  SharedSocket getSocket() const;
  std::shared_ptr<TvIpclibLink> getLink() const;
  std::shared_ptr<TvIpclibStream> getStream() const;
  void setLinkAndStream(std::shared_ptr<TvIpclibLink> link, std::shared_ptr<TvIpclibStream> stream);
  TvIpclibHandshakeState getState() const;

  static void setServerTimeoutForTesting(std::chrono::milliseconds timeout);

 private:
  using Lock = std::unique_lock<std::mutex>;

  void onReadable();
  void onWritable();
  void onTimeout();
  TvIpcStatusCode sendStep(Lock& lock);
  TvIpcStatusCode recvStep(Lock& lock);
  TvIpcStatusCode createHandshakeMsgBlock();
  TvIpcStatusCode parseRecvBlock();
  void completeHandshake(Lock& lock);
  void abort(Lock& lock);

  const Side m_side;
  const _GUID m_ep;
  const SharedSocket m_socket;
  PeerCredentials m_peer;
  std::string m_peerStreamName;
  uint32_t m_version = 0;
  uint32_t m_peerVersion = 0;
  uint64_t m_peerLinkId = 0;
  uint32_t m_peerLinkFlags = 0;
  uint64_t m_peerStreamId = 0;
  uint32_t m_peerStreamFlags = 0;
  uint32_t m_nameLength = 0;
  std::weak_ptr<quelt::task::TaskExecutor> m_executor;
  IpcWait m_readWait;
  IpcWait m_writeWait;
  IpcTimer m_timer;
  std::shared_ptr<TvIpclibLink> m_link;
  std::shared_ptr<TvIpclibStream> m_stream;
  Callback m_onRecvPeerInfo;
  Callback m_onAbort;
  Callback m_onComplete;
  TvIpclibHandshakeState m_state = HandshakeStateReady;
  std::unique_ptr<TvIpclibLinkBufferUdsPosix> m_sendBlock;
  std::unique_ptr<TvIpclibLinkBufferUdsPosix> m_recvMsgBlock;
  TvIpcStatusCode m_status = TvIpcStatusCode::Unexpected;
  bool m_nameStage = false;
  mutable std::mutex m_mutex;
};

}  // namespace quelt::ipc
