#include "orskApi/remoteClient/serverConnection.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/peerText.h"
#include "base/weakMethod.h"
#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibStream.h"
#include "orskApi/remoteClient/clientDiag.h"
#include "orskApi/remoteClient/clientWaits.h"
#include "orskApi/remoteClient/protocolFor.h"
#include "tlmProtocol/diagLogger.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "utils/guidutils.h"

namespace telemetry {

namespace {

using Json = nlohmann::json;

const auto& s_logger = ServerConnDiag::s_logger;

constexpr uint32_t kStreamFlags = 0x21;

quelt::PlatformString NameOf(const ServerConnection::StreamPtr& stream) {
  return stream ? stream->getName() : quelt::PlatformString();
}

}  // namespace

ServerConnection::ServerConnection(const _GUID& endpoint,
                                   std::shared_ptr<quelt::ipc::TvIpclib> ipclib,
                                   ControlStreamNotice onControlStreamClosed, ClosedNotice onClosed,
                                   const quelt::PlatformString& connectionName,
                                   std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                                   std::shared_ptr<ServerAclMgr> aclMgr)
    : m_onControlStreamClosed(std::move(onControlStreamClosed)),
      m_onClosed(std::move(onClosed)),
      m_connectionName(connectionName),
      m_endpoint(endpoint),
      m_ipclib(std::move(ipclib)),
      m_loggerGroup(std::move(loggerGroup)),
      m_aclMgr(std::move(aclMgr)) {
  if (m_loggerGroup && JoinLoggerGroup(m_loggerGroup, s_logger)) {
    QUELT_LOG_INFO(s_logger, "Telemetry::ServerConnection logger is added to loggerGroup.");
  }
}

ServerConnection::~ServerConnection() = default;

void ServerConnection::DropControlStreamLocked() {
  if (m_controlStream) {
    m_controlStream->close(std::chrono::milliseconds::max());
    m_controlStream.reset();
  }
}

quelt::expected<ServerConnection::StreamPtr, TlmStatus> ServerConnection::CreateControlStream() {
  std::lock_guard lock(m_mutex);
  if (m_controlStream) {
    QUELT_LOG_INFO(s_logger, "Control stream exists.");
    return m_controlStream;
  }
  m_protocol = MakeProtocolFor(weak_from_this(), &ServerConnection::HandleMessageReceived,
                               &ServerConnection::HandleControlStreamClosed, m_loggerGroup);
  QUELT_LOG_DEBUG(s_logger, "Create a tlm protocol instance.");

  auto clientId = quelt::ConvertUtf8ToMultibyte(guidutils::GuidToString(guidutils::NewGuid()),
                                                quelt::ConvertStringMode::Replace);
  if (!clientId) {
    QUELT_LOG_ERROR(s_logger, "Fail to generate stream name.");
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  m_clientId = std::move(*clientId);

  quelt::PlatformString nameField =
      m_connectionName.empty() ? quelt::PlatformString("client") : m_connectionName;
  auto name = TlmProtocol::EncodeStreamName(TlmProtocol::s_controlType, nameField, m_clientId, -1);
  if (!name) {
    QUELT_LOG_ERROR(s_logger, "Invalid connection name: {}.", quelt::PeerText{nameField});
    return quelt::unexpected(name.error());
  }
  QUELT_LOG_DEBUG(s_logger, "Generate stream name {}.", quelt::PeerText{*name});

  // The socket's folder lies under the world-writable /var/tmp: it must be the daemon's own
  // before anything is sent to whatever listens there.
  if (!m_aclMgr || !m_aclMgr->IsTrustedEndpointFolder(m_endpoint)) {
    QUELT_LOG_ERROR(s_logger, "Tlm server endpoint folder is not trusted.");
    return quelt::unexpected(TlmStatus::Unexpected);
  }

  auto stream = m_ipclib->connect(m_endpoint, *name, kStreamFlags,
                                  m_protocol->MakeReceiveCallback(), 0, nullptr);
  if (!stream) {
    QUELT_LOG_ERROR(s_logger, "Ipclib fail to connect server, error code:{}", stream.error());
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  QUELT_LOG_DEBUG(s_logger, "Connect to ipc server...");
  m_protocol->SetStream(*stream);
  m_controlStream = *stream;

  TvIpcStatusCode completed = m_controlStream->completeConnect();
  if (completed != TvIpcStatusCode::Success) {
    QUELT_LOG_ERROR(s_logger, "Ipclib fail to completeConnect, error code: {}", completed);
    DropControlStreamLocked();
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  QUELT_LOG_DEBUG(s_logger, "Complete connect.");
  QUELT_LOG_INFO(s_logger, "Created a control stream {} to server.", quelt::PeerText{*name});

  PeerCredentials peer = AclMgr::PeerOf(*m_controlStream);
  if (!m_aclMgr->IsRunningAsAdmin(peer)) {
    QUELT_LOG_ERROR(s_logger, "Tlm server is not running as root.");
    DropControlStreamLocked();
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  if (!m_aclMgr->IsSignedTlmServer(peer)) {
    QUELT_LOG_ERROR(s_logger, "Tlm server is not trusted.");
    DropControlStreamLocked();
    return quelt::unexpected(TlmStatus::Unexpected);
  }

  TlmStatus handshake = ProcessHandshake();
  if (handshake != TlmStatus::Success) {
    QUELT_LOG_ERROR(s_logger, "Handshake failed.");
    DropControlStreamLocked();
    return quelt::unexpected(handshake);
  }
  QUELT_LOG_INFO(s_logger, "Handshake successful.");
  return m_controlStream;
}

TlmStatus ServerConnection::ProcessHandshake() {
  QUELT_LOG_INFO(s_logger, "Sending handshake message to server.");
  auto invokeId = m_protocol->SendMessageRequest(TlmOpCode::TlmHandShakeReq, nullptr, 0);
  if (!invokeId) {
    QUELT_LOG_ERROR(s_logger, "Failed to send handshake, status: {}", invokeId.error());
    return invokeId.error();
  }
  QUELT_LOG_INFO(s_logger, "Wait for handshake response.");
  auto reply = m_protocol->WaitResponse(*invokeId, GetClientWaits().response);
  if (!reply) {
    QUELT_LOG_ERROR(s_logger, "Failed to receive handshake response, status:{}.", reply.error());
    return reply.error();
  }
  auto serverId = ServerIdOfHandshakeReply(**reply);
  if (!serverId) {
    return serverId.error();
  }
  m_serverId = std::move(*serverId);
  QUELT_LOG_INFO(s_logger, "Receive TlmOpCode::TlmHandShakeRsp with serverId.");
  return TlmStatus::Success;
}

quelt::expected<std::string, TlmStatus> ServerConnection::ServerIdOfHandshakeReply(
    const TlmMsg& msg) {
  if (msg.GetOpCode() != TlmOpCode::TlmHandShakeRsp) {
    QUELT_LOG_ERROR(s_logger, "Expect TlmOpCode::TlmHandShakeRsp, but got {}.", msg.GetOpCode());
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  const unsigned char* data = msg.GetData();
  Json answer =
      data == nullptr ? Json(nullptr) : Json::parse(data, data + msg.GetSize(), nullptr, false);
  // Anything but an object with a text "ServerId" leaves the connection without an identifier
  // that the daemon would accept.
  auto serverId = answer.is_object() ? answer.find("ServerId") : answer.end();
  if (!answer.is_object() || serverId == answer.end() || !serverId->is_string()) {
    QUELT_LOG_ERROR(s_logger, "Invalid handshake response.");
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return serverId->get<std::string>();
}

uint32_t ServerConnection::GenerateSequenceId() {
  return m_sequence++;
}

quelt::expected<std::shared_ptr<RemoteForwarderClient>, TlmStatus>
ServerConnection::CreateForwarderClient(const RemoteForwarderClient::MessageCallback& onMessage,
                                        const ClosedNotice& onClosed,
                                        const quelt::PlatformString& forwarderName, bool isStatic) {
  std::lock_guard lock(m_mutex);
  if (!m_controlStream) {
    QUELT_LOG_ERROR(s_logger, "ServerConnection has beem closed.");
    return quelt::unexpected(TlmStatus::InvalidState);
  }
  int sequence = static_cast<int>(GenerateSequenceId());
  auto client = std::make_shared<RemoteForwarderClient>(
      m_endpoint, m_ipclib, m_serverId, m_clientId, m_connectionName, forwarderName, sequence,
      quelt::WeakMethod(this, &ServerConnection::HandleForwarderStreamClosed), onClosed, onMessage,
      m_loggerGroup);
  QUELT_LOG_INFO(s_logger, "Created a RemoteForwarderClent instance.");
  auto stream = client->CreateForwarderStream(isStatic);
  if (!stream) {
    QUELT_LOG_ERROR(s_logger, "Failed to create forwarder stream.");
    return quelt::unexpected(stream.error());
  }
  QUELT_LOG_INFO(RemoteClientDiag::s_logger, "Creating forwarder stream {} finished.",
                 quelt::PeerText{NameOf(*stream)});
  m_forwarders.emplace(*stream, client);
  return client;
}

void ServerConnection::CloseConnection() {
  QUELT_LOG_INFO(s_logger, "Start to close connection for client {}.",
                 quelt::PeerText{GetClientId()});
  std::unique_lock lock(m_mutex);
  if (m_controlStream) {
    TvIpcStatusCode closed = m_controlStream->close(std::chrono::milliseconds::max());
    if (closed != TvIpcStatusCode::Success) {
      QUELT_LOG_ERROR(s_logger, "Failed to close control stream {}, status code: {}.",
                      quelt::PeerText{NameOf(m_controlStream)}, closed);
    } else {
      QUELT_LOG_INFO(s_logger, "Control stream closed.");
    }
  } else {
    QUELT_LOG_INFO(s_logger, "Control stream has already closed.");
  }
  if (!m_forwarderGone.wait_for(lock, GetClientWaits().streamClose,
                                [this] { return m_forwarders.empty(); })) {
    QUELT_LOG_ERROR(s_logger, "Timeout for waiting forwarder clients stopping.");
  }
}

void ServerConnection::HandleControlStreamClosed(StreamPtr stream) {
  {
    std::unique_lock lock(m_mutex);
    QUELT_LOG_INFO(s_logger, "Constrol stream {} close is notifying.",
                   quelt::PeerText{NameOf(stream)});
    QUELT_LOG_INFO(s_logger, "All the forwarder steams under control stream {} are closing.",
                   quelt::PeerText{NameOf(stream)});
    for (const auto& [forwarderStream, client] : m_forwarders) {
      TvIpcStatusCode closed = forwarderStream->close(std::chrono::milliseconds::max());
      if (closed != TvIpcStatusCode::Success) {
        QUELT_LOG_ERROR(s_logger, "Failed to close forwarder stream {}, status code:{}.",
                        quelt::PeerText{NameOf(forwarderStream)}, closed);
      }
    }
    if (!m_forwarderGone.wait_for(lock, GetClientWaits().streamClose,
                                  [this] { return m_forwarders.empty(); })) {
      QUELT_LOG_ERROR(s_logger, "Timeout for waiting forwarder clients stopping.");
    }
    QUELT_LOG_INFO(s_logger, "All the forwarder steams are closed under control stream {}.",
                   quelt::PeerText{NameOf(stream)});
    m_controlStream.reset();
  }
  if (m_onControlStreamClosed) {
    m_onControlStreamClosed(stream);
  }
  if (m_onClosed) {
    m_onClosed();
  }
}

void ServerConnection::HandleForwarderStreamClosed(StreamPtr stream) {
  std::lock_guard lock(m_mutex);
  auto found = m_forwarders.find(stream);
  if (found == m_forwarders.end()) {
    return;
  }
  m_forwarders.erase(found);
  QUELT_LOG_INFO(s_logger, "Remove forward stream {} from ServerConnection.",
                 quelt::PeerText{NameOf(stream)});
  m_forwarderGone.notify_all();
}

void ServerConnection::HandleMessageReceived(StreamPtr, IpcMsgPtr, TlmOpCode op,
                                             const unsigned char*, unsigned int, unsigned int) {
  QUELT_LOG_ERROR(s_logger, "ServerConnection received unexpected request message: {}", op);
}

quelt::PlatformString ServerConnection::GetClientId() const {
  std::lock_guard lock(m_mutex);
  return m_clientId;
}

std::string ServerConnection::GetServerId() const {
  std::lock_guard lock(m_mutex);
  return m_serverId;
}

size_t ServerConnection::GetForwarderCount() const {
  std::lock_guard lock(m_mutex);
  return m_forwarders.size();
}

}  // namespace telemetry
