#include "orskApi/remoteClient/remoteForwarderClient.h"

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/peerText.h"
#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibStream.h"
#include "orskApi/remoteClient/clientDiag.h"
#include "orskApi/remoteClient/clientWaits.h"
#include "orskApi/remoteClient/protocolFor.h"
#include "tlmProtocol/diagLogger.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {

namespace {

using Json = nlohmann::json;

const auto& s_logger = RemoteFwdClientDiag::s_logger;
std::atomic<bool> s_joinChanceUsed{false};

constexpr uint32_t kStreamFlags = 0x21;

// Compact, members sorted (the object type keeps them so), non-ASCII written as UTF-8. Text
// that is not valid UTF-8 cannot be written: 16.
quelt::expected<std::string, TlmStatus> DumpBody(const Json& body) {
  try {
    return body.dump();
  } catch (const Json::exception& error) {
    QUELT_LOG_ERROR(s_logger, "Request body cannot be written: {}.", error.what());
    return quelt::unexpected(TlmStatus::InvalidParam);
  }
}

std::string Utf8Of(const quelt::PlatformString& text) {
  auto converted = quelt::ConvertMultibyteToUtf8(text, quelt::ConvertStringMode::Replace);
  return converted ? std::move(*converted) : std::string();
}

quelt::PlatformString NameOf(const RemoteForwarderClient::StreamPtr& stream) {
  return stream ? stream->getName() : quelt::PlatformString();
}

}  // namespace

RemoteForwarderClient::RemoteForwarderClient(
    const _GUID& endpoint, std::shared_ptr<quelt::ipc::TvIpclib> ipclib, std::string serverId,
    const quelt::PlatformString& clientId, const quelt::PlatformString& connectionName,
    const quelt::PlatformString& forwarderName, int sequence,
    const StreamClosedNotice& onStreamClosed, const ClosedNotice& onClosed,
    const MessageCallback& onMessage, std::shared_ptr<quelt::log::LoggerGroup> loggerGroup)
    : m_onStreamClosed(onStreamClosed),
      m_onClosed(onClosed),
      m_onMessage(onMessage),
      m_endpoint(endpoint),
      m_ipclib(std::move(ipclib)),
      m_clientId(clientId),
      m_connectionName(connectionName),
      m_forwarderName(forwarderName),
      m_serverId(std::move(serverId)),
      m_sequence(sequence),
      m_loggerGroup(std::move(loggerGroup)) {
  if (!s_joinChanceUsed.exchange(true) && m_loggerGroup &&
      JoinLoggerGroup(m_loggerGroup, s_logger)) {
    QUELT_LOG_INFO(s_logger, "Telemetry::RemoteForwarderClient logger is added to loggerGroup.");
  }
  QUELT_LOG_INFO(s_logger, "Construct a RemoteForwarderClient.");
}

RemoteForwarderClient::~RemoteForwarderClient() = default;

quelt::expected<RemoteForwarderClient::StreamPtr, TlmStatus>
RemoteForwarderClient::CreateForwarderStream(bool isStatic) {
  std::lock_guard lock(m_mutex);
  if (m_stream) {
    QUELT_LOG_INFO(s_logger, "Forward stream exists.");
    return m_stream;
  }
  m_protocol = MakeProtocolFor(weak_from_this(), &RemoteForwarderClient::HandleMessageReceived,
                               &RemoteForwarderClient::HandleForwarderStreamClosed, m_loggerGroup);
  QUELT_LOG_DEBUG(s_logger, "Created a tlm protocol instance.");

  const quelt::PlatformString& type =
      isStatic ? TlmProtocol::s_staticforwarderType : TlmProtocol::s_forwarderType;
  quelt::PlatformString nameField = !m_forwarderName.empty()    ? m_forwarderName
                                    : !m_connectionName.empty() ? m_connectionName
                                                                : quelt::PlatformString("client");
  auto name = TlmProtocol::EncodeStreamName(type, nameField, m_clientId, m_sequence);
  if (!name) {
    QUELT_LOG_ERROR(s_logger, "Invalid forwarder stream name field: {}.",
                    quelt::PeerText{nameField});
    return quelt::unexpected(name.error());
  }
  QUELT_LOG_DEBUG(s_logger, "Generate stream name {}.", quelt::PeerText{*name});

  auto stream = m_ipclib->connect(m_endpoint, *name, kStreamFlags,
                                  m_protocol->MakeReceiveCallback(), 0, nullptr);
  if (!stream) {
    QUELT_LOG_ERROR(s_logger, "Ipclib fail to connect server, error code:{}", stream.error());
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  m_protocol->SetStream(*stream);
  m_stream = *stream;
  QUELT_LOG_DEBUG(s_logger, "Connect to ipc server...");

  TvIpcStatusCode completed = m_stream->completeConnect();
  if (completed != TvIpcStatusCode::Success) {
    QUELT_LOG_ERROR(s_logger, "Ipclib fail to completeConnect, error code: {}", completed);
    // The client is dropped after this: the stream must not outlive it half open.
    m_stream->close(std::chrono::milliseconds::max());
    m_stream.reset();
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  QUELT_LOG_DEBUG(s_logger, "Complete connect.");
  QUELT_LOG_INFO(s_logger, "Created a forwarder stream {} to server.", quelt::PeerText{*name});
  return m_stream;
}

quelt::expected<uint32_t, TlmStatus> RemoteForwarderClient::Send(
    TlmOpCode op, const std::string& body, std::shared_ptr<TlmProtocol>& protocol) {
  std::lock_guard lock(m_mutex);
  if (!m_stream) {
    QUELT_LOG_ERROR(s_logger, "The remote forwarder client has been closed.");
    return quelt::unexpected(TlmStatus::InvalidState);
  }
  protocol = m_protocol;
  return protocol->SendMessageRequest(op, reinterpret_cast<const unsigned char*>(body.data()),
                                      static_cast<unsigned int>(body.size()));
}

TlmStatus RemoteForwarderClient::Request(TlmOpCode op, TlmOpCode replyOp, std::string body,
                                         const char* sendFailure, const char* sendSuccess) {
  std::shared_ptr<TlmProtocol> protocol;
  auto invokeId = Send(op, body, protocol);
  if (!invokeId) {
    if (protocol) {  // without it the closed client has been logged
      QUELT_LOG_ERROR(s_logger, "{}", sendFailure);
    }
    return invokeId.error();
  }
  QUELT_LOG_DEBUG(s_logger, "{}", sendSuccess);
  auto reply = protocol->WaitResponse(*invokeId, GetClientWaits().response);
  return HandleResponseMessage(reply, replyOp);
}

TlmStatus RemoteForwarderClient::Subscribe(unsigned int apiFlags,
                                           const quelt::PlatformString& trackerName,
                                           const quelt::PlatformString& eventName,
                                           unsigned int eventFlags, unsigned int eventVersion,
                                           const std::string& configuration) {
  Json body = Json::object();
  body["ServerId"] = m_serverId;
  body["apiFlags"] = apiFlags;
  body["trackerName"] = Utf8Of(trackerName);
  body["eventName"] = Utf8Of(eventName);
  body["eventFlags"] = eventFlags;
  body["eventVersion"] = eventVersion;
  body["eventConfiguration"] = configuration;
  auto text = DumpBody(body);
  if (!text) {
    return text.error();
  }
  return Request(TlmOpCode::TlmSubscribeReq, TlmOpCode::TlmSubscribeRsp, std::move(*text),
                 "Failed to send TlmOpCode::TlmSubscribeReq",
                 "Sent TlmOpCode::TlmSubscribeReq successfully.");
}

TlmStatus RemoteForwarderClient::Subscribe(unsigned int apiFlags,
                                           const quelt::PlatformString& trackerName,
                                           const std::string& eventsJson) {
  Json body = Json::object();
  body["ServerId"] = m_serverId;
  body["apiFlags"] = apiFlags;
  body["trackerName"] = Utf8Of(trackerName);
  body["eventsJson"] = eventsJson;
  auto text = DumpBody(body);
  if (!text) {
    return text.error();
  }
  return Request(TlmOpCode::TlmSubscribeSpecReq, TlmOpCode::TlmSubscribeSpecRsp, std::move(*text),
                 "Failed to send TlmOpCode::TlmSubscribeSpecReq",
                 "Sent TlmOpCode::TlmSubscribeSpecReq successfully.");
}

TlmStatus RemoteForwarderClient::SetRefreshToken(const std::string& token,
                                                 const std::string& region) {
  Json body = Json::object();
  body["ServerId"] = m_serverId;
  body["refreshToken"] = token;
  body["kelAuthUrlRegion"] = region;
  auto text = DumpBody(body);
  if (!text) {
    return text.error();
  }
  return Request(TlmOpCode::TlmRefreshTokenSet, TlmOpCode::TlmRefreshTokenSetRsp, std::move(*text),
                 "Failed to send TlmRefreshTokenSet.", "Sent TlmRefreshTokenSet successfully.");
}

TlmStatus RemoteForwarderClient::SetEventAttribute(const std::string& json) {
  Json document = Json::parse(json, nullptr, false);
  auto attributes = document.is_object() ? document.find("attributes") : document.end();
  if (!document.is_object() || attributes == document.end()) {
    QUELT_LOG_ERROR(s_logger, "Attributes is invalid.");
    return TlmStatus::Unexpected;
  }
  Json body = Json::object();
  body["ServerId"] = m_serverId;
  body["attributes"] = std::move(*attributes);
  auto text = DumpBody(body);
  if (!text) {
    return text.error();
  }
  return Request(TlmOpCode::TlmSetAttributeReq, TlmOpCode::TlmSetAttributeRsp, std::move(*text),
                 "Failed to send TlmOpCode::TlmSetAttributeReq",
                 "Sent TlmOpCode::TlmSetAttributeReq successfully.");
}

TlmStatus RemoteForwarderClient::SendTvCapabilities(const std::string& json) {
  if (json.empty()) {
    QUELT_LOG_ERROR(s_logger, "Torvane capabilities is invalid.");
    return TlmStatus::Unexpected;
  }
  Json body = Json::object();
  body["ServerId"] = m_serverId;
  body["tvCapabilities"] = json;
  auto text = DumpBody(body);
  if (!text) {
    return text.error();
  }
  std::string failure = fmt::format("Failed to send {}", TlmOpCode::TlmTvCapabilitiesReq);
  std::string success = fmt::format("Sent {} successfully.", TlmOpCode::TlmTvCapabilitiesReq);
  return Request(TlmOpCode::TlmTvCapabilitiesReq, TlmOpCode::TlmTvCapabilitiesRsp, std::move(*text),
                 failure.c_str(), success.c_str());
}

TlmStatus RemoteForwarderClient::QuorvTvSetConfig(const std::string& json) {
  if (json.empty()) {
    QUELT_LOG_ERROR(s_logger, "Config json is invalid.");
    return TlmStatus::Unexpected;
  }
  Json body = Json::object();
  body["ServerId"] = m_serverId;
  body["tvConfig"] = json;
  auto text = DumpBody(body);
  if (!text) {
    return text.error();
  }
  std::string failure = fmt::format("Failed to send {}", TlmOpCode::TlmQuorvTvSetConfigReq);
  std::string success = fmt::format("Sent {} successfully.", TlmOpCode::TlmQuorvTvSetConfigReq);
  return Request(TlmOpCode::TlmQuorvTvSetConfigReq, TlmOpCode::TlmQuorvTvSetConfigRsp,
                 std::move(*text), failure.c_str(), success.c_str());
}

TlmStatus RemoteForwarderClient::QueryForwarderStatus() {
  Json body = Json::object();
  body["ServerId"] = m_serverId;
  auto text = DumpBody(body);
  if (!text) {
    return text.error();
  }
  std::shared_ptr<TlmProtocol> protocol;
  auto sent = Send(TlmOpCode::TlmQureyForwarderStatus, *text, protocol);
  if (!sent) {
    if (protocol) {
      QUELT_LOG_ERROR(s_logger, "Failed to send TlmQureyForwarderStatus.");
    }
    return sent.error();
  }
  QUELT_LOG_DEBUG(s_logger, "Sent TlmQureyForwarderStatus successfully.");
  return TlmStatus::Success;
}

TlmStatus RemoteForwarderClient::SendRequestWithServerId(TlmOpCode op, const unsigned char* body,
                                                         unsigned int length) {
  Json document =
      body == nullptr ? Json(nullptr) : Json::parse(body, body + length, nullptr, false);
  if (!document.is_object()) {
    return TlmStatus::InvalidParam;
  }
  document["ServerId"] = m_serverId;
  auto text = DumpBody(document);
  if (!text) {
    return text.error();
  }
  auto reply = SendRequest(op, reinterpret_cast<const unsigned char*>(text->data()),
                           static_cast<unsigned int>(text->size()));
  return HandleResponseMessage(reply, static_cast<TlmOpCode>(static_cast<int16_t>(op) + 1));
}

quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus> RemoteForwarderClient::SendRequest(
    TlmOpCode op, const unsigned char* body, unsigned int length) {
  std::string text(reinterpret_cast<const char*>(body), body == nullptr ? 0 : length);
  std::shared_ptr<TlmProtocol> protocol;
  auto invokeId = Send(op, text, protocol);
  if (!invokeId) {
    if (protocol) {
      QUELT_LOG_ERROR(s_logger, "Failed to send out {}.", op);
    }
    return quelt::unexpected(invokeId.error());
  }
  QUELT_LOG_DEBUG(s_logger, "Sent out {} successfully.", op);
  auto reply = protocol->WaitResponse(*invokeId, GetClientWaits().response);
  if (!reply) {
    QUELT_LOG_ERROR(s_logger, "Failed to receive response for {}, status:{}.", op, reply.error());
    return reply;
  }
  QUELT_LOG_DEBUG(s_logger, "Received a reponse message {}", (*reply)->GetOpCode());
  return reply;
}

TlmStatus RemoteForwarderClient::HandleResponseMessage(
    const quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus>& reply, TlmOpCode replyOp) {
  if (!reply) {
    QUELT_LOG_ERROR(s_logger, "Failed to receive response, opCode:{}, status:{}.", replyOp,
                    reply.error());
    return reply.error();
  }
  const std::shared_ptr<TlmMsg>& msg = *reply;
  if (!msg || msg->GetOpCode() != replyOp) {
    QUELT_LOG_ERROR(s_logger, "Expect {}, but got {}.", replyOp,
                    msg ? msg->GetOpCode() : TlmOpCode::TlmTestOnlyRsp);
    return TlmStatus::Unexpected;
  }
  const unsigned char* data = msg->GetData();
  Json answer =
      data == nullptr ? Json(nullptr) : Json::parse(data, data + msg->GetSize(), nullptr, false);
  // Only an object with an integer "Result" that fits the status is an answer.
  auto result = answer.is_object() ? answer.find("Result") : answer.end();
  if (!answer.is_object() || result == answer.end() || !result->is_number_integer() ||
      (result->is_number_unsigned() &&
       result->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) ||
      (!result->is_number_unsigned() &&
       (result->get<int64_t>() < std::numeric_limits<int32_t>::min() ||
        result->get<int64_t>() > std::numeric_limits<int32_t>::max()))) {
    QUELT_LOG_ERROR(s_logger, "Invalid event data.");
    return TlmStatus::Unexpected;
  }
  auto status = static_cast<TlmStatus>(result->get<int32_t>());
  if (status == TlmStatus::Success) {
    return TlmStatus::Success;
  }
  std::string errInfo;
  auto info = answer.find("ErrInfo");
  if (info != answer.end() && info->is_string()) {
    auto converted = quelt::ConvertUtf8ToMultibyte(info->get_ref<const std::string&>(),
                                                   quelt::ConvertStringMode::Replace);
    if (converted) {
      errInfo = std::move(*converted);
    }
  }
  QUELT_LOG_ERROR(s_logger, "Return error info from server: {}.", quelt::PeerText{errInfo});
  return status;
}

void RemoteForwarderClient::CloseRemoteForwarderClient() {
  std::lock_guard lock(m_mutex);
  if (m_stream) {
    QUELT_LOG_INFO(s_logger, "Closed forwarder stream {}.", quelt::PeerText{m_stream->getName()});
    m_stream->close(std::chrono::milliseconds::max());
  } else {
    QUELT_LOG_INFO(s_logger, "Forwarder stream has already been closed.");
  }
}

quelt::expected<quelt::PlatformString, TlmStatus> RemoteForwarderClient::GetStreamName() const {
  std::lock_guard lock(m_mutex);
  if (!m_stream) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return m_stream->getName();
}

void RemoteForwarderClient::HandleMessageReceived(StreamPtr, IpcMsgPtr msg, TlmOpCode op,
                                                  const unsigned char* data, unsigned int size,
                                                  unsigned int invokeId) {
  QUELT_LOG_DEBUG(s_logger, "Remote forwarder client received a message, opCode: {}", op);
  if (m_onMessage) {
    m_onMessage(std::make_shared<TlmMsg>(std::move(msg), data, size, op, invokeId));
  }
}

void RemoteForwarderClient::HandleForwarderStreamClosed(StreamPtr stream) {
  QUELT_LOG_INFO(s_logger, "Forwarder stream {} close is notifying.",
                 quelt::PeerText{NameOf(stream)});
  {
    std::lock_guard lock(m_mutex);
    if (!stream || stream != m_stream) {
      QUELT_LOG_INFO(s_logger, "Unexpected two different stream, stream: {}, forwarder stream: {}",
                     quelt::PeerText{NameOf(stream)}, quelt::PeerText{NameOf(m_stream)});
      return;
    }
    m_stream.reset();
  }
  // The owner's notice first: leaving the connection's table may end the connection's close,
  // which then reports the connection, and a forwarder must be reported before its connection.
  if (m_onClosed) {
    m_onClosed();
  }
  if (m_onStreamClosed) {
    m_onStreamClosed(stream);
  }
}

}  // namespace telemetry
