// The daemon's server for its own agents: the per-user session agent and the browser-extension
// host, each at an endpoint of its own (tlmConnection/agentEndpoints.h).
//
// An owner inside the daemon makes one server per endpoint with std::make_shared, gives it the
// endpoint and two callbacks with `Init`, and `Start`s it. From then on the server:
//  - accepts the streams an agent opens as "internal#<agent name>#<client id>" when the agent
//    passes the admission check below, and rejects every other stream: InvalidState (IPC status
//    8) while the server is not started, InvalidParam (5) for a name that is not of that form or
//    a full name that is connected already, AccessDenied (7) for a peer that is refused;
//  - answers each stream's handshake (op 1) with {"ServerId":"<id>"}: one upper-case GUID for
//    the server's whole life, kept by a second `Init` and across `Stop` and `Start`;
//  - takes a stream as ready when, after its handshake was answered, it announces itself with
//    op 21 `TlmOnMonitorReady`;
//  - hands op 21, and later op 19 `TlmToServiceMessage` and op 31 `TlmToServiceRsp` requests of
//    ready streams, to the message callback; every other request is dropped;
//  - tells the close callback when an accepted stream ends;
//  - lets the owner send a request to one or to all ready streams without waiting, or send a
//    request to one ready stream and wait up to 1 second for its answer.
//
// Admission: the peer is known by the credentials the kernel gave its socket (process id and
// user id, taken when the link was made). At `g_userSessionMonitorGUID` only the per-user
// agent's own executable is admitted, at `g_webAppIpcGUID` only the browser-extension host's
// (`AclMgr::IsSignedTlmAgent`); at any other endpoint either (`AclMgr::IsSignedTlmClient`).
//
// For owners:
//  1. Callbacks run on the IPC library's queue, never under the server's lock. Those of one
//     stream run one at a time, in arrival order; different streams' may run at the same time.
//     A callback may call the send operations. It must not wait for an answer from its own
//     stream, though: that answer arrives through the same stream's callbacks, after the
//     callback has returned, so `SendIpcRequestToOne` would only time out. Requests belong on
//     the owner's own threads.
//  2. The message callback gets the `TlmMsg` itself: its op (21, 19 or 31), payload and invoke
//     id; `StreamNameOf(msg)` names its stream. An op 21 message says "this stream is ready";
//     its payload is whatever the agent chose to put there.
//  3. Who an agent is: `GetPeer(stream name)` gives the socket credentials the stream was
//     accepted with, while it is connected. Map a stream to its user by their `uid`; the stream
//     name, the client id and the op 21 payload are the peer's own words and prove nothing.
//  4. The close callback gets the full stream name, once for every accepted stream that ends
//     while the server is started, after the stream has left the table (so a send to it returns
//     16). Streams that end while `Stop` runs are not reported: the owner stops them itself.
//  5. Send results: 0; 2 `InvalidState` when the server is not started; 16 `InvalidParam` for a
//     stream that is not ready (also one that is not connected at all), and for a request whose
//     op no agent answers (only `TlmToMonitorReq` is answered, with `TlmToServiceRsp`); the
//     protocol's failure status (10 `InvalidLength`, 1 `Unexpected`, ...); 13 `Timeout` when no
//     answer came within 1 second.
//  6. `Init`'s flag (the owners' "TestMode" options) changes nothing: peers are always checked.
//     Tests give the server an `AclMgr` subclass with `SetAclMgrForTesting` before `Init`.
//  7. Calling order: construct, `Init`, `Start`, sends, `Stop`; `Start` may follow `Stop`, which
//     returns the server to `Initialized`. `Stop` closes every stream and waits for them at most
//     30 seconds; a stream still open then stays in the table, so its full name is refused until
//     its end arrives. The server's callbacks never hold it: it is destroyed where its last
//     owner lets it go, and its destruction waits for the callbacks that are running, then
//     stops the IPC library there; callbacks that fire later do nothing. An owner that lets it
//     go inside one of its callbacks gets the library stopped on a thread of its own (see
//     tlmConnection/ipclibRelease.h); its owner's callbacks must therefore not wait for a
//     thread that is destroying the server.
//
// States: Idle -> Init -> Initialized -> Start -> Started -> Stop -> (Stopping) -> Initialized.
// The state is atomic: the IPC queue reads it without the lock.
// Locks: one mutex guards the callbacks, the access manager, the IPC objects, the connection
// table and the ready set; it is held by `Init`, `Start`, `Stop` and the sends for their whole
// work except while `Stop` waits for the streams and while a request waits for its answer.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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
class TvIpclibListener;
}  // namespace quelt::ipc

namespace telemetry {

// "telemetry::TlmConnectionServer"
struct TlmConnectionServerDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

enum class TlmConnectionServerState : uint32_t {
  Idle = 0,
  Initialized = 1,
  Started = 2,
  Stopping = 3,
};

// "TlmConnectionServerState::Idle" ..., or "<unknown>".
std::string_view TlmConnectionServerStateName(TlmConnectionServerState state) noexcept;

// One accepted agent stream.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the system's own name for it.
struct _Connection {
  quelt::PlatformString m_clientId;
  quelt::PlatformString m_name;
  std::shared_ptr<TlmProtocol> m_protocol;
  TlmProtocol::StreamPtr m_stream;
  // The socket's credentials, taken when the stream was accepted.
  PeerCredentials m_peer;
  // Whether its handshake has been answered (under the server's mutex).
  bool m_handshaken = false;
};

class TlmConnectionServer : public std::enable_shared_from_this<TlmConnectionServer> {
 public:
  using StreamPtr = TlmProtocol::StreamPtr;
  using IpcMsgPtr = TlmProtocol::IpcMsgPtr;
  using MessageCallback = std::function<void(std::shared_ptr<TlmMsg>)>;
  using CloseCallback = std::function<void(const quelt::PlatformString&)>;

  // How long a request waits for its answer, and `Stop` for the streams.
  static constexpr std::chrono::milliseconds kResponseWait{1000};
  static constexpr std::chrono::milliseconds kStopWait{30000};

  // Joins the class's logger to `loggerGroup` (when there is one).
  explicit TlmConnectionServer(std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);
  ~TlmConnectionServer();
  TlmConnectionServer(const TlmConnectionServer&) = delete;
  TlmConnectionServer& operator=(const TlmConnectionServer&) = delete;

  // Installs both callbacks (in any state). From Idle also makes the access manager, the server
  // id and the started IPC library object: 0, or 1 when the library does not start (the state
  // stays Idle). 0 again when Initialized (endpoint and server id kept); 2 when Started or
  // Stopping.
  TlmStatus Init(const _GUID& endpoint, MessageCallback onMessage, CloseCallback onClose,
                 bool testMode);
  // Listens: 0 (also when Started already), 1 when the endpoint cannot be listened on, 2 from
  // Idle or Stopping.
  TlmStatus Start();
  // 0 from Started (after the streams have closed or 30 seconds), 0 when Initialized already,
  // 2 from Idle or Stopping.
  TlmStatus Stop();

  // A request frame with a new invoke id on one ready stream, not awaited.
  TlmStatus SendIpcMessageToOne(const quelt::PlatformString& streamName, TlmOpCode op,
                                std::string_view body);
  // The same on every ready stream; the status of the last that failed, or 0.
  TlmStatus SendIpcMessageToAll(TlmOpCode op, std::string_view body);
  // A request on one ready stream, and its answer within `kResponseWait`.
  quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus> SendIpcRequestToOne(
      const quelt::PlatformString& streamName, TlmOpCode op, std::string_view body);

  // The credentials of the stream's peer while the stream is connected.
  std::optional<PeerCredentials> GetPeer(const quelt::PlatformString& streamName) const;
  // The full name of the stream a message arrived on.
  static quelt::PlatformString StreamNameOf(const TlmMsg& msg);
  TlmConnectionServerState GetState() const { return m_state.load(); }

  // The access manager the next `Init` from Idle takes instead of making its own.
  void SetAclMgrForTesting(std::shared_ptr<AclMgr> aclMgr);
  // How long `Stop` waits for the streams (30 seconds).
  void SetStopWaitForTesting(std::chrono::milliseconds wait);

 private:
  using Lock = std::unique_lock<std::mutex>;

  TlmStatus InitInternal(const _GUID& endpoint, bool testMode);
  void HandleStreamOpened(StreamPtr stream);
  // False when refused; `rejected` tells whether the stream has been rejected already.
  bool AcceptInternalStream(const StreamPtr& stream, const quelt::PlatformString& name,
                            const quelt::PlatformString& clientId, bool& rejected);
  bool AdmitsLocked(const PeerCredentials& peer) const;
  void HandleMessageReceived(StreamPtr stream, IpcMsgPtr msg, TlmOpCode op,
                             const unsigned char* data, unsigned int size, unsigned int invokeId);
  void ProcessHandshake(const quelt::PlatformString& streamName, unsigned int invokeId);
  void HandleMonitorReady(const quelt::PlatformString& streamName, std::shared_ptr<TlmMsg> msg);
  void HandleStreamClosed(StreamPtr stream);
  // The protocol of a ready stream, or the status for the owner (2, 16 or 1).
  quelt::expected<std::shared_ptr<TlmProtocol>, TlmStatus> ReadyProtocolLocked(
      const quelt::PlatformString& streamName) const;
  static quelt::expected<uint32_t, TlmStatus> SendIpcMessageInternal(TlmProtocol& protocol,
                                                                     TlmOpCode op,
                                                                     std::string_view body);

  MessageCallback m_onMessage;
  CloseCallback m_onClose;
  std::shared_ptr<AclMgr> m_aclMgr;
  std::shared_ptr<AclMgr> m_aclMgrForTesting;
  _GUID m_endpoint{};
  quelt::PlatformString m_serverId;
  std::shared_ptr<quelt::ipc::TvIpclib> m_ipclib;
  std::shared_ptr<quelt::ipc::TvIpclibListener> m_listener;
  std::unordered_map<quelt::PlatformString, std::shared_ptr<_Connection>> m_connections;
  std::unordered_set<quelt::PlatformString> m_ready;
  std::condition_variable m_streamsLeft;
  std::atomic<TlmConnectionServerState> m_state{TlmConnectionServerState::Idle};
  mutable std::mutex m_mutex;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  std::chrono::milliseconds m_stopWait{kStopWait};
  // The way in of every callback given to the IPC library.
  const std::shared_ptr<IpcCallbackGate> m_gate = std::make_shared<IpcCallbackGate>();
};

}  // namespace telemetry

template <>
struct fmt::formatter<telemetry::TlmConnectionServerState> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(telemetry::TlmConnectionServerState state, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(telemetry::TlmConnectionServerStateName(state),
                                                    ctx);
  }
};
