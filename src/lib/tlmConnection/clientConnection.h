// The daemon's side of one connection a client-library process opened.
//
// The remote server creates a `ClientConnection` for a client's "control" stream and hands it
// every later "forwarder" or "staticforwarder" stream that carries the same client id. The
// connection answers the handshake on the control stream with a fresh server identifier, admits
// streams of trusted peers only, has the tracker register create one remote forwarder per
// "forwarder" stream, and binds the stream to that forwarder's connector. When the control
// stream closes, it closes its forwarder streams, waits for them, and tells the remote server.
//
// Rules:
//  1. Every stream, the control stream included, is admitted only when its peer (the
//     credentials of the socket) runs as the administrator or carries an accepted code
//     signature; a refused stream is rejected with AccessDenied.
//  2. The server identifier is empty until the first handshake and changes with every
//     handshake; a forwarder stream keeps the identifier it was admitted with, so one admitted
//     before any handshake can serve no request.
//  3. Closing the control stream closes every forwarder stream of the connection and waits at
//     most 11 seconds for them; their remote forwarders leave the tracker register.
//  4. All entry points but `CloseConnection` run on the IPC library's queue; `CloseConnection`
//     runs on the thread that stops the server. The mutex guards the control stream, the
//     endpoint, the server identifier and the forwarder table; the forwarder is created, found
//     and bound outside of it. The close callback is called after the mutex is released.
//  5. Callbacks given away hold the connection weakly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "aclMgr/aclMgr.h"
#include "base/platformString.h"
#include "ipcConnector/ipcConnector.h"
#include "log/loggerGroup.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tracker/forwarder.h"
#include "tracker/trackerRegister.h"

namespace telemetry {

class SystemInfo;

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  using StreamPtr = TlmProtocol::StreamPtr;
  using IpcMsgPtr = TlmProtocol::IpcMsgPtr;
  using CloseCallback = std::function<void(StreamPtr)>;

  // `sendBound`: what may wait to be written on each forwarder stream (see
  // "remoteServer/remoteForwarder.h", rule 6); no bound by default.
  ClientConnection(std::shared_ptr<TrackerRegister> trackerRegister, CloseCallback onClosed,
                   std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                   std::shared_ptr<AclMgr> aclMgr, std::shared_ptr<SystemInfo> systemInfo,
                   IpcConnector::SendBound sendBound = {});
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Accepts a stream of this connection: "control", "forwarder" or "staticforwarder". Runs in
  // the IPC library's listen callback. False when refused (the stream may have been rejected
  // already with the reason; the caller rejects it otherwise).
  bool AcceptStream(StreamPtr stream, const quelt::PlatformString& type,
                    const quelt::PlatformString& name, const quelt::PlatformString& clientId);
  bool AcceptControlStream(StreamPtr stream, const quelt::PlatformString& type,
                           const quelt::PlatformString& name,
                           const quelt::PlatformString& clientId);
  bool AcceptForwarderStream(StreamPtr stream, const quelt::PlatformString& type,
                             const quelt::PlatformString& name,
                             const quelt::PlatformString& clientId);

  // The control stream's message callback.
  void HandleMessageReceived(StreamPtr stream, IpcMsgPtr msg, TlmOpCode op,
                             const unsigned char* data, unsigned int size, unsigned int invokeId);
  void ProcessHandshake(unsigned int invokeId);
  // Asks the control stream to close; the closing then runs through HandleControlStreamClosed.
  void CloseConnection();
  void HandleControlStreamClosed(StreamPtr stream);
  void HandleForwarderStreamClosed(StreamPtr stream);

  // The peer of the control stream, as its socket reported it.
  PeerCredentials GetPeer() const;
  // Whether a handshake has come on the control stream; true before its answer is sent.
  bool HasHandshaken() const { return m_handshaken.load(); }
  quelt::PlatformString GetServerId() const;
  size_t GetForwarderStreamCount() const;

  // How long the control stream's closing waits for the forwarder streams (11 seconds).
  static void SetForwarderCloseWaitForTesting(std::chrono::milliseconds wait);

 private:
  using Lock = std::unique_lock<std::mutex>;

  const CloseCallback m_onClosed;
  quelt::PlatformString m_clientId;
  quelt::PlatformString m_serverId;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  const std::shared_ptr<AclMgr> m_aclMgr;
  const std::shared_ptr<TrackerRegister> m_register;
  const std::shared_ptr<SystemInfo> m_systemInfo;
  const IpcConnector::SendBound m_sendBound;
  StreamPtr m_controlStream;
  std::shared_ptr<TlmProtocol> m_protocol;
  PeerCredentials m_peer;
  std::atomic<bool> m_handshaken{false};
  mutable std::mutex m_mutex;
  std::condition_variable m_forwardersGone;
  std::unordered_map<StreamPtr, std::shared_ptr<Forwarder>> m_forwarders;
};

}  // namespace telemetry
