// The agents' end of the channel to the daemon: one stream to one of the daemon's connection
// servers (tlmConnection/tlmConnectionServer.h). Linked into the agents only.
//
// An agent gives `Init` the server's endpoint (tlmConnection/agentEndpoints.h), its own name
// ("kv7orsku", "brindle") and two callbacks, then calls `StartConnection`, which:
//  1. connects one stream named "internal#<name, or client>#<client id>", with a new upper-case
//     GUID as client id for every attempt;
//  2. checks that the process at the other end is the daemon: its socket's user is root and its
//     executable is exactly the daemon's, with a valid signature; otherwise the stream is closed
//     and the result is 1 ("Failed to verify server.");
//  3. shakes hands: op 1 with an empty body, then waits up to 10 seconds for op 2 carrying a
//     non-empty text "ServerId" (13 `Timeout` when none came, 1 for any other answer; the
//     stream is closed either way);
//  4. announces itself at once with op 21 `TlmOnMonitorReady`, whose body is its stream name,
//     and is connected.
//
// For agents:
//  1. The message callback gets the daemon's requests with op 20 `TlmToMonitorMessage`, 22
//     `TlmOnMonitorConfig` and 30 `TlmToMonitorReq`, as `TlmMsg` (op, payload, invoke id); any
//     other request is dropped. Answer a 30 with `SendIpcResponse(TlmToServiceRsp, body, the
//     request's invoke id)` within a second: the daemon waits no longer.
//  2. The close callback gets the stream once when the daemon's end of a connected stream goes
//     away; the client is then back in `Initialized` and the agent may start again. A close the
//     agent asked for (`CloseConnection`) and a failed start are not reported.
//  3. Both callbacks run on the IPC library's queue, one message at a time, without the
//     client's lock: they may send, but must not block that queue for long.
//  4. `SendIpcMessage` (a request, not awaited) and `SendIpcResponse` may be called from any
//     thread at any time, also while `StartConnection` runs: they use the protocol of the latest
//     attempt as a whole, old or new. Before the first `StartConnection` they return 23
//     `InvalidConn`; on a stream that is gone, the protocol's failure (1 `Unexpected`).
//  5. `GetState` may be read without the lock at any time (the browser-extension host sends
//     only while it reads `Connected`).
//  6. The client never retries by itself; `StartConnection` may be called again after a failure
//     or a close, and makes a new client id.
//  7. `Init`'s flag changes nothing: the daemon is always checked. Tests give the client an
//     `AclMgr` subclass with `SetAclMgrForTesting` before `Init`.
//  8. The client's callbacks never hold it: it is destroyed where the agent's last reference
//     goes, and its destruction waits for the callbacks that are running, then stops the IPC
//     library there; callbacks that fire later do nothing. An agent that lets it go inside one
//     of its callbacks gets the library stopped on a thread of its own (see
//     tlmConnection/ipclibRelease.h).
//
// States: NotInitialized -> Init -> Initialized -> StartConnection -> Connected ->
// CloseConnection or the daemon's close -> (Closing) -> Initialized. Nothing returns to
// NotInitialized.
// Locks: the protocol's own small lock (see m_protocolMutex), and one mutex, held by `Init`,
// `StartConnection` (its 10-second handshake wait included: the answer arrives on the IPC library's
// queue without it) and `CloseConnection`, and by the close handler while it compares and closes
// the stream.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "aclMgr/aclMgr.h"
#include "base/expected.h"
#include "base/guid.h"
#include "base/platformString.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tlmConnection/ipclibRelease.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatus.h"

namespace quelt::ipc {
class TvIpclib;
}  // namespace quelt::ipc

namespace telemetry {

// "telemetry::TlmConnectionClient"
struct TlmConnectionClientDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

// Log lines print the number.
enum class TlmConnectionClientState : uint32_t {
  NotInitialized = 0,
  Initialized = 1,
  Connected = 2,
  Closing = 3,
};

class TlmConnectionClient : public std::enable_shared_from_this<TlmConnectionClient> {
 public:
  using StreamPtr = TlmProtocol::StreamPtr;
  using IpcMsgPtr = TlmProtocol::IpcMsgPtr;
  using MessageCallback = std::function<void(std::shared_ptr<TlmMsg>)>;
  using CloseCallback = std::function<void(StreamPtr)>;

  // How long the handshake waits for the daemon's answer.
  static constexpr std::chrono::milliseconds kHandshakeWait{10000};

  // Joins the class's logger to `loggerGroup` (when there is one).
  explicit TlmConnectionClient(std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);
  virtual ~TlmConnectionClient();
  TlmConnectionClient(const TlmConnectionClient&) = delete;
  TlmConnectionClient& operator=(const TlmConnectionClient&) = delete;

  // From NotInitialized: starts the IPC library object (1 when it does not start; the state
  // stays), keeps the arguments and makes the access manager: 0. Initialized: 0, the arguments
  // ignored. Otherwise 2.
  virtual TlmStatus Init(const _GUID& endpoint, const quelt::PlatformString& name,
                         MessageCallback onMessage, CloseCallback onClose, bool testMode);
  // 0 when connected (also when it was already); 2 before `Init`; 1 when the endpoint cannot be
  // reached or refuses the stream, or the peer is not the daemon; 16 for a name holding "#";
  // the handshake's failure otherwise. Every failure leaves `Initialized`.
  virtual TlmStatus StartConnection();
  // 0 from Connected (the stream is closed asynchronously) and from Initialized; 2 otherwise.
  virtual TlmStatus CloseConnection();
  virtual TlmStatus SendIpcMessage(TlmOpCode op, std::string_view body);
  virtual TlmStatus SendIpcResponse(TlmOpCode op, std::string_view body, uint32_t invokeId);

  TlmConnectionClientState GetState() const { return m_state.load(); }

  // The server identifier in the daemon's answer to the handshake (logged when there is
  // none): Unexpected for another op code, a body that is not JSON, or one without a non-empty
  // text "ServerId".
  static quelt::expected<std::string, TlmStatus> ServerIdOfHandshakeAnswer(const TlmMsg& msg);

  // The access manager the next `Init` from NotInitialized takes instead of making its own.
  void SetAclMgrForTesting(std::shared_ptr<AclMgr> aclMgr);
  // How long the handshake waits (10 seconds).
  void SetHandshakeWaitForTesting(std::chrono::milliseconds wait);

 private:
  using Lock = std::unique_lock<std::mutex>;

  TlmStatus ProcessHandshake(TlmProtocol& protocol, const StreamPtr& stream);
  void HandleMessageReceived(StreamPtr stream, IpcMsgPtr msg, TlmOpCode op,
                             const unsigned char* data, unsigned int size, unsigned int invokeId);
  void HandleStreamClosed(StreamPtr stream);
  TlmStatus CloseConnectionLocked();
  std::shared_ptr<TlmProtocol> LoadProtocol() const;
  void StoreProtocol(std::shared_ptr<TlmProtocol> protocol);
  // Closes the stream of a failed start and drops it.
  void DropStreamLocked();

  MessageCallback m_onMessage;
  CloseCallback m_onClose;
  _GUID m_endpoint{};
  quelt::PlatformString m_name;
  quelt::PlatformString m_clientId;
  std::shared_ptr<quelt::ipc::TvIpclib> m_ipclib;
  StreamPtr m_stream;
  // Published whole: senders on any thread copy it under a lock of its own, which is held for
  // nothing else (never across a send, a wait or the client's mutex).
  std::shared_ptr<TlmProtocol> m_protocol;
  mutable std::mutex m_protocolMutex;
  std::shared_ptr<AclMgr> m_aclMgr;
  std::shared_ptr<AclMgr> m_aclMgrForTesting;
  std::atomic<TlmConnectionClientState> m_state{TlmConnectionClientState::NotInitialized};
  mutable std::mutex m_mutex;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  bool m_testMode = false;
  std::chrono::milliseconds m_handshakeWait{kHandshakeWait};
  // The way in of every callback given to the IPC library.
  const std::shared_ptr<IpcCallbackGate> m_gate = std::make_shared<IpcCallbackGate>();
};

}  // namespace telemetry

template <>
struct fmt::formatter<telemetry::TlmConnectionClientState> : fmt::formatter<uint32_t> {
  template <typename FormatContext>
  auto format(telemetry::TlmConnectionClientState state, FormatContext& ctx) const {
    return fmt::formatter<uint32_t>::format(static_cast<uint32_t>(state), ctx);
  }
};
