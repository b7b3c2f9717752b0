/*
 * Connects an agent to the daemon, checks who answers, shakes hands, and then passes messages both
 * ways. Init moves the state from NotInitialized to Initialized, StartConnection from there to
 * Connected, and a close back to Initialized, from where it can be started again. m_mutex guards
 * the state changes and the stream, and StartConnection holds it through the whole handshake. The
 * protocol object has a mutex of its own, so sending does not wait for a start or a close.
 * Callbacks from the library reach the client only through its gate.
 */
#include "tlmConnection/tlmConnectionClient.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/peerText.h"
#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibStream.h"
#include "tlmConnection/ipclibRelease.h"
#include "tlmProtocol/diagLogger.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "utils/guidutils.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> TlmConnectionClientDiag::s_logger =
    quelt::log::CreateLogger("telemetry::TlmConnectionClient");

namespace {

const auto& s_logger = TlmConnectionClientDiag::s_logger;

constexpr uint32_t kIpclibFlags = 2;
constexpr uint32_t kStreamFlags = 0x21;

const unsigned char* Bytes(std::string_view body) {
  return reinterpret_cast<const unsigned char*>(body.data());
}

}  // namespace

TlmConnectionClient::TlmConnectionClient(std::shared_ptr<quelt::log::LoggerGroup> loggerGroup)
    : m_loggerGroup(std::move(loggerGroup)) {
  JoinLoggerGroup(m_loggerGroup, s_logger);
  QUELT_LOG_INFO(s_logger, "Construct TlmConnectionClient.");
}

TlmConnectionClient::~TlmConnectionClient() {
  // No callback reaches the client from here on, and none is still running but, when the agent
  // let go inside one, that one.
  m_gate->Close();
  std::shared_ptr<quelt::ipc::TvIpclib> ipclib;
  {
    Lock lock(m_mutex);
    // After a failed library init the state is still NotInitialized although m_ipclib is set; such
    // an object is not uninitialized here, only let go.
    if (m_state.load() != TlmConnectionClientState::NotInitialized) {
      ipclib = m_ipclib;
    }
  }
  // Called with the mutex released, because stopping the library may wait for its queue.
  ReleaseIpclib(std::move(ipclib));
}

void TlmConnectionClient::SetAclMgrForTesting(std::shared_ptr<AclMgr> aclMgr) {
  Lock lock(m_mutex);
  m_aclMgrForTesting = std::move(aclMgr);
}

void TlmConnectionClient::SetHandshakeWaitForTesting(std::chrono::milliseconds wait) {
  Lock lock(m_mutex);
  m_handshakeWait = wait;
}

// A second call while Initialized returns Success but keeps the first endpoint, name and
// callbacks; while Connected it is refused with InvalidState.
TlmStatus TlmConnectionClient::Init(const _GUID& endpoint, const quelt::PlatformString& name,
                                    MessageCallback onMessage, CloseCallback onClose,
                                    bool testMode) {
  Lock lock(m_mutex);
  TlmConnectionClientState state = m_state.load();
  if (state == TlmConnectionClientState::Initialized) {
    QUELT_LOG_INFO(s_logger, "TlmConnectionClient has already initialized.");
    return TlmStatus::Success;
  }
  if (state != TlmConnectionClientState::NotInitialized) {
    QUELT_LOG_ERROR(s_logger, "Failed to init TlmConnectionClient, invalid state: {}.", state);
    return TlmStatus::InvalidState;
  }
  m_ipclib = quelt::ipc::TvIpclib::makeTvIpclib();
  // On failure the state stays NotInitialized, so Init may be called again and then makes a new
  // library object.
  if (TvIpcStatusCode status = m_ipclib->init(quelt::ipc::TvIpclibFlags(kIpclibFlags));
      status != TvIpcStatusCode::Success) {
    QUELT_LOG_ERROR(s_logger, "Failed to init TvIpclib with status: {}.", status);
    return TlmStatus::Unexpected;
  }
  // The flag is kept but opens nothing: the daemon is checked whatever it says.
  m_aclMgr = m_aclMgrForTesting ? m_aclMgrForTesting : std::make_shared<AclMgr>(m_loggerGroup);
  m_endpoint = endpoint;
  m_name = name;
  m_onMessage = std::move(onMessage);
  m_onClose = std::move(onClose);
  m_testMode = testMode;
  // Set last, once everything StartConnection reads is in place.
  m_state = TlmConnectionClientState::Initialized;
  return TlmStatus::Success;
}

// The caller holds m_mutex. Clearing m_stream also marks the close as the client's own: when the
// library reports it later, HandleStreamClosed finds another stream or none and does not call the
// agent's close callback.
void TlmConnectionClient::DropStreamLocked() {
  if (m_stream) {
    m_stream->close(std::chrono::milliseconds::max());
    m_stream.reset();
  }
}

// Failures after the state checks leave the state at Initialized, so the agent can simply try
// again. Since m_mutex is held to the end, CloseConnection and a reported stream end wait until
// the start has succeeded or failed.
TlmStatus TlmConnectionClient::StartConnection() {
  Lock lock(m_mutex);
  TlmConnectionClientState state = m_state.load();
  if (state == TlmConnectionClientState::Connected) {
    QUELT_LOG_INFO(s_logger, "TlmConnectionClient has already started.");
    return TlmStatus::Success;
  }
  if (state != TlmConnectionClientState::Initialized) {
    QUELT_LOG_ERROR(s_logger, "Failed to start TlmConnectionClient, invalid state: {}.", state);
    return TlmStatus::InvalidState;
  }

  // Each start makes a new protocol object. Its callbacks hold a copy of the gate pointer beside
  // the plain `this`, so the gate outlives the client and can turn late calls away before `this`
  // is touched.
  auto protocol = std::make_shared<TlmProtocol>(
      nullptr,
      [this, gate = m_gate](StreamPtr stream, IpcMsgPtr msg, TlmOpCode op,
                            const unsigned char* data, unsigned int size, unsigned int invokeId) {
        gate->Run([&] {
          HandleMessageReceived(std::move(stream), std::move(msg), op, data, size, invokeId);
        });
      },
      [this, gate = m_gate](StreamPtr stream) {
        gate->Run([&] { HandleStreamClosed(std::move(stream)); });
      },
      m_loggerGroup);
  StoreProtocol(protocol);

  // A new client id for each start, so the stream names of two starts differ even when the agent's
  // name is the same.
  auto clientId = quelt::ConvertUtf8ToMultibyte(guidutils::GuidToString(guidutils::NewGuid()),
                                                quelt::ConvertStringMode::Replace);
  if (!clientId) {
    QUELT_LOG_ERROR(s_logger, "Failed to convert client id to PlatformString.");
    return TlmStatus::Unexpected;
  }
  m_clientId = std::move(*clientId);
  auto name = TlmProtocol::EncodeStreamName(
      TlmProtocol::s_internalType, m_name.empty() ? quelt::PlatformString("client") : m_name,
      m_clientId, -1);
  if (!name) {
    QUELT_LOG_ERROR(s_logger, "Invalid agent name: {}.", quelt::PeerText{m_name});
    return name.error();
  }

  auto stream = m_ipclib->connect(m_endpoint, *name, quelt::ipc::TvIpclibStreamFlags(kStreamFlags),
                                  protocol->MakeReceiveCallback(), 0, nullptr);
  if (!stream) {
    QUELT_LOG_ERROR(s_logger, "Failed to connect to server with error: {}.", stream.error());
    return TlmStatus::Unexpected;
  }
  // The protocol needs its stream before ProcessHandshake sends the first request through it.
  protocol->SetStream(*stream);
  m_stream = *stream;
  if (TvIpcStatusCode status = m_stream->completeConnect(); status != TvIpcStatusCode::Success) {
    DropStreamLocked();
    QUELT_LOG_ERROR(s_logger, "Failed to complete connection with status: {}.", status);
    return TlmStatus::Unexpected;
  }

  PeerCredentials peer = AclMgr::PeerOf(*m_stream);
  // Both must hold: the peer runs as administrator and carries the server's signature. The check
  // comes before the handshake, so that a process that fails it is sent no request.
  if (!m_aclMgr->IsRunningAsAdmin(peer) || !m_aclMgr->IsSignedTlmServer(peer)) {
    DropStreamLocked();
    QUELT_LOG_ERROR(s_logger, "Failed to verify server.");
    return TlmStatus::Unexpected;
  }

  if (TlmStatus handshake = ProcessHandshake(*protocol, m_stream);
      handshake != TlmStatus::Success) {
    DropStreamLocked();
    // With the protocol gone, SendIpcMessage and SendIpcResponse return InvalidConn instead of
    // using the dropped stream.
    StoreProtocol(nullptr);
    QUELT_LOG_ERROR(s_logger, "Failed to complete handshake with status: {}.", handshake);
    return handshake;
  }
  m_state = TlmConnectionClientState::Connected;
  return TlmStatus::Success;
}

// Runs on the thread that called StartConnection, under m_mutex, and blocks for at most
// m_handshakeWait. A send or wait error is returned as it came.
TlmStatus TlmConnectionClient::ProcessHandshake(TlmProtocol& protocol, const StreamPtr& stream) {
  auto invokeId = protocol.SendMessageRequest(TlmOpCode::TlmHandShakeReq, nullptr, 0);
  if (!invokeId) {
    QUELT_LOG_ERROR(s_logger, "Failed to send request with error: {}.", invokeId.error());
    return invokeId.error();
  }
  auto answer = protocol.WaitResponse(*invokeId, m_handshakeWait);
  if (!answer) {
    QUELT_LOG_ERROR(s_logger, "Failed to receive handshake response with error: {}.",
                    answer.error());
    return answer.error();
  }
  // The identifier is only checked for being there; the client does not keep it.
  if (auto serverId = ServerIdOfHandshakeAnswer(**answer); !serverId) {
    return serverId.error();
  }
  // The announcement that makes the server take this stream as ready; not answered.
  const quelt::PlatformString name = stream->getName();
  (void)protocol.SendMessageRequest(TlmOpCode::TlmOnMonitorReady, Bytes(name),
                                    static_cast<unsigned int>(name.size()));
  return TlmStatus::Success;
}

// Gives the identifier from a body such as {"ServerId":"ab"}, here "ab". An array, an object
// without the key, a number under it or an empty text all give Unexpected.
quelt::expected<std::string, TlmStatus> TlmConnectionClient::ServerIdOfHandshakeAnswer(
    const TlmMsg& msg) {
  if (msg.GetOpCode() != TlmOpCode::TlmHandShakeRsp) {
    QUELT_LOG_ERROR(s_logger, "Not handshake response with code: {}.",
                    static_cast<int16_t>(msg.GetOpCode()));
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  const unsigned char* data = msg.GetData();
  // Exceptions are switched off, so malformed text gives a discarded value, tested next, instead
  // of throwing on the agent's thread. Null data has its own branch, so that no range is built
  // from a null pointer.
  nlohmann::json body = data == nullptr
                            ? nlohmann::json::parse("", nullptr, false)
                            : nlohmann::json::parse(data, data + msg.GetSize(), nullptr, false);
  if (body.is_discarded()) {
    QUELT_LOG_ERROR(s_logger, "Unexpected handshake response.");
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  // Only a server that names itself has answered a handshake.
  auto serverId = body.is_object() ? body.find("ServerId") : body.end();
  // The order of the tests matters: the iterator is read only after it is known to point at a
  // member, and get_ref would throw on a value that is not a string.
  if (!body.is_object() || serverId == body.end() || !serverId->is_string() ||
      serverId->get_ref<const std::string&>().empty()) {
    QUELT_LOG_ERROR(s_logger, "Handshake response does not contain ServerID.");
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return serverId->get<std::string>();
}

// Takes no lock, so it neither waits for a start in progress nor keeps the agent's callback from
// calling CloseConnection. Operations not listed are dropped without a log line.
void TlmConnectionClient::HandleMessageReceived(StreamPtr, IpcMsgPtr msg, TlmOpCode op,
                                                const unsigned char* data, unsigned int size,
                                                unsigned int invokeId) {
  switch (op) {
    case TlmOpCode::TlmToMonitorMessage:
    case TlmOpCode::TlmOnMonitorConfig:
    case TlmOpCode::TlmToMonitorReq:
      // Set once by Init, before any stream existed.
      if (m_onMessage) {
        m_onMessage(std::make_shared<TlmMsg>(std::move(msg), data, size, op, invokeId));
      }
      return;
    default:
      return;
  }
}

void TlmConnectionClient::HandleStreamClosed(StreamPtr stream) {
  CloseCallback onClose;
  {
    Lock lock(m_mutex);
    // One lock for the comparison and the close: a stream of a later start is never closed by
    // the end of an earlier one.
    if (!stream || stream != m_stream) {
      return;
    }
    // The state is Connected here: whenever m_mutex is free, m_stream is set only in that state,
    // since failed starts and closes clear it.
    CloseConnectionLocked();
    onClose = m_onClose;
  }
  // Called after the mutex is released, so that the callback may call CloseConnection, which then
  // finds the state Initialized and returns Success.
  if (onClose) {
    onClose(stream);
  }
  QUELT_LOG_INFO(s_logger, "Stream is closed.");
}

TlmStatus TlmConnectionClient::CloseConnection() {
  Lock lock(m_mutex);
  return CloseConnectionLocked();
}

// The caller holds m_mutex. Closing twice is fine and gives Success; closing before Init gives
// InvalidState.
TlmStatus TlmConnectionClient::CloseConnectionLocked() {
  TlmConnectionClientState state = m_state.load();
  if (state == TlmConnectionClientState::Initialized) {
    QUELT_LOG_INFO(s_logger, "TlmConnectionClient has already stopped.");
    return TlmStatus::Success;
  }
  if (state != TlmConnectionClientState::Connected) {
    QUELT_LOG_ERROR(s_logger, "Failed to close TlmConnectionClient, invalid state: {}.", state);
    return TlmStatus::InvalidState;
  }
  // Both state changes happen under one lock, so Closing can be seen only by code that reads the
  // state without the mutex.
  m_state = TlmConnectionClientState::Closing;
  DropStreamLocked();
  m_state = TlmConnectionClientState::Initialized;
  return TlmStatus::Success;
}

// Returns a shared reference, so a send in progress keeps its protocol object alive even if
// StoreProtocol replaces it meanwhile.
std::shared_ptr<TlmProtocol> TlmConnectionClient::LoadProtocol() const {
  std::lock_guard<std::mutex> lock(m_protocolMutex);
  return m_protocol;
}

void TlmConnectionClient::StoreProtocol(std::shared_ptr<TlmProtocol> protocol) {
  std::shared_ptr<TlmProtocol> previous;
  {
    std::lock_guard<std::mutex> lock(m_protocolMutex);
    previous = std::exchange(m_protocol, std::move(protocol));
  }
  // The old one may be the last reference: it goes outside the lock.
}

// Success means that the request was sent, not that it was answered; the invoke id is dropped, so
// the caller cannot wait for a response. InvalidConn comes back when no protocol is stored, as
// before the first start.
TlmStatus TlmConnectionClient::SendIpcMessage(TlmOpCode op, std::string_view body) {
  std::shared_ptr<TlmProtocol> protocol = LoadProtocol();
  auto sent = protocol ? protocol->SendMessageRequest(op, Bytes(body),
                                                      static_cast<unsigned int>(body.size()))
                       : quelt::expected<uint32_t, TlmStatus>(quelt::unexpect,
                                                              TlmStatus::InvalidConn);
  if (!sent) {
    QUELT_LOG_ERROR(s_logger, "Failed to send message with error: {}.", sent.error());
    return sent.error();
  }
  return TlmStatus::Success;
}

// The invoke id is the one that came with the request, for instance in the TlmMsg of a
// TlmToMonitorReq; it is what lets the daemon match the answer to its question.
TlmStatus TlmConnectionClient::SendIpcResponse(TlmOpCode op, std::string_view body,
                                               uint32_t invokeId) {
  std::shared_ptr<TlmProtocol> protocol = LoadProtocol();
  if (!protocol) {
    return TlmStatus::InvalidConn;
  }
  return protocol->SendMessageResponse(op, Bytes(body), static_cast<unsigned int>(body.size()),
                                       invokeId);
}

}  // namespace telemetry
