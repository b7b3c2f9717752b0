/*
 * Runs the listening side of a local IPC link. A new stream passes name decoding and peer
 * admission into m_connections, joins m_ready once it has shaken hands and announced itself, and
 * leaves both when it closes. IPC callbacks enter through m_gate and end in the Handle methods,
 * while the owner enters through Init, Start, Stop and the sends; the two sides meet at m_mutex
 * and the atomic m_state. Owner callbacks are copied under the mutex and called after its release,
 * which lets them call back into the server without deadlock.
 */
#include "tlmConnection/tlmConnectionServer.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/peerText.h"
#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibListener.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibStream.h"
#include "tlmConnection/agentEndpoints.h"
#include "tlmConnection/ipclibRelease.h"
#include "tlmProtocol/diagLogger.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "utils/guidutils.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> TlmConnectionServerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::TlmConnectionServer");

namespace {

// An alias, not a second logger: it lets the free functions and methods here use the short name
// for the object the class exposes.
const auto& s_logger = TlmConnectionServerDiag::s_logger;

// What every server and client of the system passes to the IPC library.
constexpr uint32_t kIpclibFlags = 2;
constexpr uint32_t kListenerFlags = 0x20;

// A null stream gives an empty name, so the handlers can take the name before any lookup without
// testing the pointer themselves.
quelt::PlatformString NameOf(const TlmConnectionServer::StreamPtr& stream) {
  return stream ? stream->getName() : quelt::PlatformString();
}

const unsigned char* Bytes(std::string_view body) {
  return reinterpret_cast<const unsigned char*>(body.data());
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a name; a value
// outside the enum falls through to the last return. The fmt formatter in the header calls this,
// which is how a state can be passed straight to a log line.
std::string_view TlmConnectionServerStateName(TlmConnectionServerState state) noexcept {
  switch (state) {
    case TlmConnectionServerState::Idle:
      return "TlmConnectionServerState::Idle";
    case TlmConnectionServerState::Initialized:
      return "TlmConnectionServerState::Initialized";
    case TlmConnectionServerState::Started:
      return "TlmConnectionServerState::Started";
    case TlmConnectionServerState::Stopping:
      return "TlmConnectionServerState::Stopping";
  }
  return "<unknown>";
}

TlmConnectionServer::TlmConnectionServer(std::shared_ptr<quelt::log::LoggerGroup> loggerGroup)
    : m_loggerGroup(std::move(loggerGroup)) {
  // Uses the member because the parameter was moved from in the initializer list and is empty by
  // now.
  JoinLoggerGroup(m_loggerGroup, s_logger);
  QUELT_LOG_INFO(s_logger, "Construct TlmConnectionServer.");
}

TlmConnectionServer::~TlmConnectionServer() {
  // No callback reaches the server from here on, and none is still running but, when the owner
  // let go inside one, that one.
  m_gate->Close();
  std::shared_ptr<quelt::ipc::TvIpclib> ipclib;
  {
    Lock lock(m_mutex);
    // No transition leads back to Idle, so any other state means the library was started at some
    // point and has to be released. After a failed Init the state is still Idle, and the library
    // object simply goes away with the member.
    if (m_state.load() != TlmConnectionServerState::Idle) {
      ipclib = m_ipclib;
    }
  }
  if (!ipclib) {
    return;
  }
  // On a callback's own thread the release is handed over and may finish after this destructor
  // returns, so the "completed" line below would not be true here.
  if (IpcCallbackScope::Inside()) {
    ReleaseIpclib(std::move(ipclib));
    return;
  }
  QUELT_LOG_INFO(s_logger, "Start to destruct TlmConnectionServer.");
  ReleaseIpclib(std::move(ipclib));
  QUELT_LOG_INFO(s_logger, "Destruct TlmConnectionServer completed.");
}

// Read only while InitInternal runs from Idle, so a call after a successful Init has no effect.
// Passing null brings back the default manager.
void TlmConnectionServer::SetAclMgrForTesting(std::shared_ptr<AclMgr> aclMgr) {
  Lock lock(m_mutex);
  m_aclMgrForTesting = std::move(aclMgr);
}

// Stop reads the value as it begins to wait, so a change made during a wait applies to the next
// Stop.
void TlmConnectionServer::SetStopWaitForTesting(std::chrono::milliseconds wait) {
  Lock lock(m_mutex);
  m_stopWait = wait;
}

TlmStatus TlmConnectionServer::Init(const _GUID& endpoint, MessageCallback onMessage,
                                    CloseCallback onClose, bool testMode) {
  Lock lock(m_mutex);
  // The callbacks are replaced before the state is looked at, so even a call that returns
  // InvalidState installs them. Handlers copy a callback under the same mutex: one already running
  // finishes with the old function, and later events get the new one.
  m_onMessage = std::move(onMessage);
  m_onClose = std::move(onClose);
  return InitInternal(endpoint, testMode);
}

// Expects the caller to hold m_mutex. The state moves to Initialized only as the last step, so
// after a library failure a new Init starts over from Idle with a fresh access manager, server id
// and library object.
TlmStatus TlmConnectionServer::InitInternal(const _GUID& endpoint, bool /*testMode*/) {
  QUELT_LOG_INFO(s_logger, "Start to initialize TlmConnectionServer.");
  TlmConnectionServerState state = m_state.load();
  if (state == TlmConnectionServerState::Initialized) {
    QUELT_LOG_INFO(s_logger, "TlmConnectionServer has already initialized.");
    return TlmStatus::Success;
  }
  if (state != TlmConnectionServerState::Idle) {
    QUELT_LOG_ERROR(s_logger, "Fail to initialize TlmConnectionServer, invalid state: {}.", state);
    return TlmStatus::InvalidState;
  }
  // The test-mode flag opens nothing: an owner's "TestMode" option must not let any local
  // process pass for an agent.
  m_aclMgr = m_aclMgrForTesting ? m_aclMgrForTesting : std::make_shared<AclMgr>(m_loggerGroup);
  m_serverId = guidutils::GuidToString(guidutils::NewGuid());
  m_endpoint = endpoint;
  m_ipclib = quelt::ipc::TvIpclib::makeTvIpclib();
  if (m_ipclib->init(quelt::ipc::TvIpclibFlags(kIpclibFlags)) != TvIpcStatusCode::Success) {
    return TlmStatus::Unexpected;
  }
  m_state = TlmConnectionServerState::Initialized;
  QUELT_LOG_INFO(s_logger, "TlmConnectionServer is initialized.");
  return TlmStatus::Success;
}

// Both failures leave the state at Initialized, from which Start can be called again. The mutex is
// held throughout, so Start, Stop and Init cannot overlap, except while Stop waits.
TlmStatus TlmConnectionServer::Start() {
  QUELT_LOG_INFO(s_logger, "TlmConnectionServer is starting.");
  Lock lock(m_mutex);
  TlmConnectionServerState state = m_state.load();
  if (state == TlmConnectionServerState::Started) {
    QUELT_LOG_INFO(s_logger, "TlmConnectionServer has already started.");
    return TlmStatus::Success;
  }
  if (state != TlmConnectionServerState::Initialized) {
    QUELT_LOG_ERROR(s_logger, "Fail to start TlmConnectionServer, invalid state: {}.", state);
    return TlmStatus::InvalidState;
  }
  // The lambda holds its own reference to the gate, so the gate outlives the server if the library
  // keeps the callback longer. `this` is touched only inside Run, which does nothing once the
  // destructor has closed the gate.
  auto listener = m_ipclib->listen(m_endpoint, quelt::ipc::TvIpclibListenerFlags(kListenerFlags),
                                   [this, gate = m_gate](StreamPtr stream) {
                                     gate->Run([&] { HandleStreamOpened(std::move(stream)); });
                                   });
  if (!listener) {
    QUELT_LOG_ERROR(s_logger, "Ipclib fail to listen, status:{}.", listener.error());
    return TlmStatus::Unexpected;
  }
  m_listener = *listener;
  if (TvIpcStatusCode status = m_listener->accepting(); status != TvIpcStatusCode::Success) {
    QUELT_LOG_ERROR(s_logger, "Ipclib listener accepting error: {}.", status);
    return TlmStatus::Unexpected;
  }
  // Set only after accepting() has succeeded. HandleStreamOpened reads the state without the
  // mutex, so a stream that opens before this line is rejected with InvalidState.
  m_state = TlmConnectionServerState::Started;
  QUELT_LOG_INFO(s_logger, "TlmConnectionServer is started.");
  return TlmStatus::Success;
}

TlmStatus TlmConnectionServer::Stop() {
  QUELT_LOG_INFO(s_logger, "TlmConnectionServer is stopping.");
  Lock lock(m_mutex);
  TlmConnectionServerState state = m_state.load();
  if (state == TlmConnectionServerState::Initialized) {
    QUELT_LOG_INFO(s_logger, "TlmConnectionServer has already stopped.");
    return TlmStatus::Success;
  }
  if (state != TlmConnectionServerState::Started) {
    QUELT_LOG_INFO(s_logger, "Failed to stop TlmConnectionServer, invalid state: {}.", state);
    return TlmStatus::InvalidState;
  }
  // Must come before the closes. From here on new streams are rejected, messages dropped and sends
  // refused, and HandleStreamClosed wakes this method instead of calling the owner's close
  // callback.
  m_state = TlmConnectionServerState::Stopping;
  if (m_listener) {
    m_listener->close();
  }
  // The IPC library closes asynchronously: each end arrives later in HandleStreamClosed.
  for (const auto& [name, connection] : m_connections) {
    (void)name;
    // The mutex is still held, so HandleStreamClosed cannot erase entries while this loop walks
    // the table; ends that arrive early wait until wait_for lets go of the lock.
    connection->m_stream->close(std::chrono::milliseconds::max());
  }
  // wait_for releases the mutex while it sleeps, which is what lets HandleStreamClosed empty the
  // table. With three streams open, the first two wake-ups find 2 and then 1 left and go on
  // waiting, and the third finds none and ends the wait. With no streams it returns at once. A
  // timeout is only logged, and Stop still returns Success.
  if (!m_streamsLeft.wait_for(lock, m_stopWait, [this] { return m_connections.empty(); })) {
    QUELT_LOG_ERROR(s_logger, "Timeout for all connections closed.");
  }
  m_state = TlmConnectionServerState::Initialized;
  QUELT_LOG_INFO(s_logger, "TlmConnectionServer is stopped.");
  return TlmStatus::Success;
}

// Runs without the mutex until AcceptInternalStream takes it. On every path a non-null stream is
// either accepted or rejected, and rejected no more than once.
void TlmConnectionServer::HandleStreamOpened(StreamPtr stream) {
  if (!stream) {
    return;
  }
  TlmConnectionServerState state = m_state.load();
  if (state != TlmConnectionServerState::Started) {
    QUELT_LOG_ERROR(s_logger, "Invalid connection server state: {}.", state);
    stream->reject(TvIpcStatusCode::InvalidState);
    return;
  }
  const quelt::PlatformString fullName = stream->getName();
  QUELT_LOG_INFO(s_logger, "Incoming new stream request: {}.", quelt::PeerText{fullName});
  // Splits the full name into its three parts: "internal#agent#42" gives the type "internal", the
  // name "agent" and the client id "42". The full name, not one of the parts, is the key in both
  // tables.
  auto fields = TlmProtocol::DecodeStreamName(fullName);
  if (!fields) {
    QUELT_LOG_ERROR(s_logger, "Invalid stream name: {}.", quelt::PeerText{fullName});
    stream->reject(TvIpcStatusCode::InvalidParam);
    return;
  }
  const auto& [type, name, clientId] = *fields;
  if (type != TlmProtocol::s_internalType) {
    stream->reject(TvIpcStatusCode::InvalidParam);
    return;
  }
  bool rejected = false;
  if (AcceptInternalStream(stream, name, clientId, rejected)) {
    QUELT_LOG_INFO(s_logger, "New internal stream is accepted: {}.", quelt::PeerText{fullName});
    return;
  }
  // A duplicate name or a failed accept returns with `rejected` still false and is turned away
  // here. A refused peer already got AccessDenied, and a second reject must not follow it.
  if (!rejected) {
    stream->reject(TvIpcStatusCode::InvalidParam);
  }
}

// Reads m_endpoint and m_aclMgr, so the caller must hold the mutex. A null path means the endpoint
// is not tied to one agent executable, and the check that admits either agent applies.
bool TlmConnectionServer::AdmitsLocked(const PeerCredentials& peer) const {
  const char* agentPath = AgentPathOf(m_endpoint);
  return agentPath ? m_aclMgr->IsSignedTlmAgent(peer, agentPath)
                   : m_aclMgr->IsSignedTlmClient(peer);
}

// Holds the mutex from the duplicate check to the insertion, so two streams with the same name
// cannot both get in. The order is duplicate, credentials, accept, insert: a refused peer never
// gets a protocol object or a table entry.
bool TlmConnectionServer::AcceptInternalStream(const StreamPtr& stream,
                                               const quelt::PlatformString& name,
                                               const quelt::PlatformString& clientId,
                                               bool& rejected) {
  const quelt::PlatformString fullName = stream->getName();
  Lock lock(m_mutex);
  // Compares full names, so the same agent name with another client id counts as a separate
  // connection.
  if (m_connections.contains(fullName)) {
    QUELT_LOG_ERROR(s_logger, "Connection already existed.");
    return false;
  }
  PeerCredentials peer = AclMgr::PeerOf(*stream);
  if (!AdmitsLocked(peer)) {
    QUELT_LOG_ERROR(s_logger, "Access is denied on non-signed stream: {}",
                    quelt::PeerText{fullName});
    stream->reject(TvIpcStatusCode::AccessDenied);
    rejected = true;
    return false;
  }
  // Built before the accept because the accept needs its receive callback. Both lambdas go through
  // the gate for the same reason as the one in Start.
  auto protocol = std::make_shared<TlmProtocol>(
      stream,
      [this, gate = m_gate](StreamPtr from, IpcMsgPtr msg, TlmOpCode op, const unsigned char* data,
                            unsigned int size, unsigned int invokeId) {
        gate->Run([&] {
          HandleMessageReceived(std::move(from), std::move(msg), op, data, size, invokeId);
        });
      },
      [this, gate = m_gate](StreamPtr closed) {
        gate->Run([&] { HandleStreamClosed(std::move(closed)); });
      },
      m_loggerGroup);
  if (TvIpcStatusCode status =
          stream->accept(quelt::ipc::TvIpclibStreamFlags(0), protocol->MakeReceiveCallback());
      status != TvIpcStatusCode::Success) {
    QUELT_LOG_DEBUG(s_logger, "Failed to accept internal stream: {}.", quelt::PeerText{fullName});
    return false;
  }
  auto connection = std::make_shared<_Connection>();
  connection->m_clientId = clientId;
  connection->m_name = name;
  connection->m_protocol = std::move(protocol);
  connection->m_stream = stream;
  connection->m_peer = peer;
  // Inserted only after a successful accept, so a failed one leaves nothing to undo. A handshake
  // that arrives on another thread in between blocks on the mutex in ProcessHandshake and then
  // finds this entry.
  m_connections.emplace(fullName, std::move(connection));
  QUELT_LOG_INFO(s_logger, "Accepted internal stream: {}.", quelt::PeerText{fullName});
  return true;
}

// Sorts incoming requests by op. Handshake and ready messages go to methods that look the stream
// up in m_connections, while ordinary messages need the name in m_ready and are otherwise dropped
// without a reply.
void TlmConnectionServer::HandleMessageReceived(StreamPtr stream, IpcMsgPtr msg, TlmOpCode op,
                                                const unsigned char* data, unsigned int size,
                                                unsigned int invokeId) {
  if (m_state.load() != TlmConnectionServerState::Started) {
    return;
  }
  const quelt::PlatformString name = NameOf(stream);
  switch (op) {
    case TlmOpCode::TlmHandShakeReq:
      QUELT_LOG_INFO(s_logger, "Received a hand shake message from stream {}.",
                     quelt::PeerText{name});
      ProcessHandshake(name, invokeId);
      return;
    case TlmOpCode::TlmOnMonitorReady:
      QUELT_LOG_INFO(s_logger, "Received a monitor ready message from stream {}.",
                     quelt::PeerText{name});
      HandleMonitorReady(name, std::make_shared<TlmMsg>(std::move(msg), data, size, op, invokeId));
      return;
    case TlmOpCode::TlmToServiceMessage:
    case TlmOpCode::TlmToServiceRsp: {
      MessageCallback onMessage;
      {
        // The block ends before the callback is called: an owner that sends from inside it takes
        // the same mutex, which is not recursive.
        Lock lock(m_mutex);
        if (!m_ready.contains(name)) {
          return;
        }
        onMessage = m_onMessage;
      }
      // The message object takes the IPC message together with the payload pointer, and
      // StreamNameOf later reads the stream's name from that IPC message.
      auto message = std::make_shared<TlmMsg>(std::move(msg), data, size, op, invokeId);
      QUELT_LOG_DEBUG(s_logger, "Received a message from client {}.", quelt::PeerText{name});
      if (onMessage) {
        onMessage(std::move(message));
      }
      return;
    }
    default:
      return;
  }
}

void TlmConnectionServer::ProcessHandshake(const quelt::PlatformString& streamName,
                                           unsigned int invokeId) {
  Lock lock(m_mutex);
  auto found = m_connections.find(streamName);
  if (found == m_connections.end()) {
    QUELT_LOG_ERROR(s_logger, "Received a wrong handshake request, {}.",
                    quelt::PeerText{streamName});
    return;
  }
  const std::string body = nlohmann::json{{"ServerId", m_serverId}}.dump();
  _Connection& connection = *found->second;
  // Repeats the request's invoke id so that the agent can match the answer to its request.
  TlmStatus sent = connection.m_protocol->SendMessageResponse(
      TlmOpCode::TlmHandShakeRsp, Bytes(body), static_cast<unsigned int>(body.size()), invokeId);
  if (sent != TlmStatus::Success) {
    QUELT_LOG_ERROR(s_logger, "Failed to send handshake rsp to stream: '{}', status: {}.",
                    quelt::PeerText{streamName}, sent);
    return;
  }
  // Set only when the answer was sent. After a failed send the flag stays as it was, so on a first
  // handshake a following ready message is refused until a later handshake succeeds. A repeated
  // handshake is answered again with the same id.
  connection.m_handshaken = true;
  QUELT_LOG_INFO(s_logger, "Send back a handshake rsp with serverId.");
}

void TlmConnectionServer::HandleMonitorReady(const quelt::PlatformString& streamName,
                                             std::shared_ptr<TlmMsg> msg) {
  if (m_state.load() != TlmConnectionServerState::Started) {
    return;
  }
  MessageCallback onMessage;
  {
    Lock lock(m_mutex);
    auto found = m_connections.find(streamName);
    if (found == m_connections.end()) {
      QUELT_LOG_ERROR(s_logger, "Received a wrong monitor ready message, {}.",
                      quelt::PeerText{streamName});
      return;
    }
    // An agent shakes hands first; one that skips it has not learnt who answers it.
    if (!found->second->m_handshaken) {
      QUELT_LOG_ERROR(s_logger, "Received a monitor ready message before the handshake, {}.",
                      quelt::PeerText{streamName});
      return;
    }
    // Added before the callback runs, so the owner can already send to this stream from inside it.
    // A repeated ready message leaves the set unchanged but calls the callback again.
    m_ready.insert(streamName);
    onMessage = m_onMessage;
  }
  if (onMessage) {
    onMessage(std::move(msg));
  }
  QUELT_LOG_DEBUG(s_logger, "On monitor ready for stream {}.", quelt::PeerText{streamName});
}

void TlmConnectionServer::HandleStreamClosed(StreamPtr stream) {
  const quelt::PlatformString name = NameOf(stream);
  QUELT_LOG_INFO(s_logger, "Internal stream is closing: {}.", quelt::PeerText{name});
  CloseCallback onClose;
  {
    Lock lock(m_mutex);
    auto found = m_connections.find(name);
    // Only the stream the entry was made for: a name refused as a duplicate has no entry of
    // its own.
    if (found == m_connections.end() || found->second->m_stream != stream) {
      return;
    }
    // Both tables are cleared under one lock, which keeps each name in m_ready backed by an entry
    // in m_connections.
    m_connections.erase(found);
    m_ready.erase(name);
    TlmConnectionServerState state = m_state.load();
    if (state == TlmConnectionServerState::Stopping) {
      // Sent for each stream that ends, not just the last; the predicate in Stop decides whether
      // any are left.
      m_streamsLeft.notify_all();
      return;
    }
    // Reached when a stream ends after Stop has given up waiting: the entry is removed, which
    // frees its name, but the owner is not told.
    if (state != TlmConnectionServerState::Started) {
      return;
    }
    onClose = m_onClose;
  }
  if (onClose) {
    onClose(name);
  }
  QUELT_LOG_DEBUG(s_logger, "On monitor close for stream {}.", quelt::PeerText{name});
}

// The caller must hold the mutex. State is checked first, so a stopped server reports InvalidState
// whatever the name. The Unexpected branch guards the rule that a ready name has a connection. The
// shared pointer returned keeps the protocol alive after the lock is released.
quelt::expected<std::shared_ptr<TlmProtocol>, TlmStatus> TlmConnectionServer::ReadyProtocolLocked(
    const quelt::PlatformString& streamName) const {
  if (m_state.load() != TlmConnectionServerState::Started) {
    return quelt::unexpected(TlmStatus::InvalidState);
  }
  if (!m_ready.contains(streamName)) {
    return quelt::unexpected(TlmStatus::InvalidParam);
  }
  auto found = m_connections.find(streamName);
  if (found == m_connections.end()) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return found->second->m_protocol;
}

// Gives back the invoke id of the request. SendIpcMessageToOne and SendIpcMessageToAll ignore it,
// while SendIpcRequestToOne needs it to wait for the matching answer.
quelt::expected<uint32_t, TlmStatus> TlmConnectionServer::SendIpcMessageInternal(
    TlmProtocol& protocol, TlmOpCode op, std::string_view body) {
  // The protocol copies the frame once, header and body, into the IPC library's queue.
  return protocol.SendMessageRequest(op, Bytes(body), static_cast<unsigned int>(body.size()));
}

TlmStatus TlmConnectionServer::SendIpcMessageToOne(const quelt::PlatformString& streamName,
                                                   TlmOpCode op, std::string_view body) {
  Lock lock(m_mutex);
  auto protocol = ReadyProtocolLocked(streamName);
  if (!protocol) {
    return protocol.error();
  }
  auto sent = SendIpcMessageInternal(**protocol, op, body);
  if (!sent) {
    QUELT_LOG_ERROR(s_logger, "Failed to send message to stream: '{}'.",
                    quelt::PeerText{streamName});
    return sent.error();
  }
  QUELT_LOG_DEBUG(s_logger, "Send message to stream: {}.", quelt::PeerText{body});
  return TlmStatus::Success;
}

// One failure does not stop the loop. If the first of three streams fails with InvalidLength and
// the others succeed, all three are tried and InvalidLength is returned, so an error does not mean
// that nobody got the message. With no ready streams the result is Success.
TlmStatus TlmConnectionServer::SendIpcMessageToAll(TlmOpCode op, std::string_view body) {
  if (m_state.load() != TlmConnectionServerState::Started) {
    return TlmStatus::InvalidState;
  }
  TlmStatus result = TlmStatus::Success;
  {
    Lock lock(m_mutex);
    for (const auto& [name, connection] : m_connections) {
      if (!m_ready.contains(name)) {
        continue;
      }
      auto sent = SendIpcMessageInternal(*connection->m_protocol, op, body);
      if (!sent) {
        result = sent.error();
        QUELT_LOG_ERROR(s_logger, "Failed to send message to stream: '{}'.", quelt::PeerText{name});
      }
    }
  }
  QUELT_LOG_DEBUG(s_logger, "Send message to all streams: {}.", quelt::PeerText{body});
  return result;
}

quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus> TlmConnectionServer::SendIpcRequestToOne(
    const quelt::PlatformString& streamName, TlmOpCode op, std::string_view body) {
  std::shared_ptr<TlmProtocol> protocol;
  uint32_t invokeId = 0;
  {
    Lock lock(m_mutex);
    auto ready = ReadyProtocolLocked(streamName);
    if (!ready) {
      return quelt::unexpected(ready.error());
    }
    // A request that no agent answers would only wait out its time.
    if (!IsAwaitedRequest(op)) {
      QUELT_LOG_ERROR(s_logger, "Request {} to stream '{}' is never answered.", op,
                      quelt::PeerText{streamName});
      return quelt::unexpected(TlmStatus::InvalidParam);
    }
    protocol = std::move(*ready);
    auto sent = SendIpcMessageInternal(*protocol, op, body);
    if (!sent) {
      QUELT_LOG_ERROR(s_logger, "Failed to send request to stream: '{}'.",
                      quelt::PeerText{streamName});
      return quelt::unexpected(sent.error());
    }
    invokeId = *sent;
  }
  // Waits without the mutex, since holding it would block other sends and the handling of closing
  // streams for up to a second. The local shared pointer keeps the protocol alive even if the
  // stream closes and its entry is erased meanwhile.
  return protocol->WaitResponse(invokeId, kResponseWait);
}

// Looks only at m_connections, not at the server state or m_ready, so it also answers for a stream
// that has not announced itself yet. The result is a copy and stays valid after the stream ends.
std::optional<PeerCredentials> TlmConnectionServer::GetPeer(
    const quelt::PlatformString& streamName) const {
  Lock lock(m_mutex);
  auto found = m_connections.find(streamName);
  if (found == m_connections.end()) {
    return std::nullopt;
  }
  return found->second->m_peer;
}

// Returns an empty name when the message carries no IPC message or that one has no stream.
quelt::PlatformString TlmConnectionServer::StreamNameOf(const TlmMsg& msg) {
  const auto& ipcMsg = msg.GetIpcMsg();
  return ipcMsg ? NameOf(ipcMsg->getStream()) : quelt::PlatformString();
}

}  // namespace telemetry
