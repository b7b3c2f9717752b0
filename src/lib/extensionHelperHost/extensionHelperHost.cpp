#include "extensionHelperHost/extensionHelperHost.h"

#include <nlohmann/json.hpp>

#include "extensionHelperHost/nativeMessaging.h"

namespace telemetry::extensionHelper {
namespace {

constexpr const char* kCommandType = "command";
constexpr const char* kConnectAction = "connect";

}  // namespace

ExtensionHelperHost::ExtensionHelperHost(bool flag, int input, int output)
    : m_flag(flag),
      m_client(std::make_shared<TlmConnectionClient>(nullptr)),
      m_input(input),
      m_output(output) {}

ExtensionHelperHost::~ExtensionHelperHost() = default;

void ExtensionHelperHost::SetConnectionClient(std::shared_ptr<TlmConnectionClient> client) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_client = std::move(client);
}

void ExtensionHelperHost::SetOutputFailedHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(m_writeMutex);
  m_onOutputFailed = std::move(handler);
}

bool ExtensionHelperHost::IsStarted() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_started;
}

TlmStatus ExtensionHelperHost::Start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_started) {
    return TlmStatus::InvalidState;
  }
  std::weak_ptr<ExtensionHelperHost> weak = weak_from_this();
  const TlmStatus status = m_client->Init(
      m_endpoint, "brindle",
      [weak](std::shared_ptr<TlmMsg> msg) {
        if (auto host = weak.lock()) {
          (void)host->HandleMessageFromService(std::move(msg));
        }
      },
      [weak](TlmConnectionClient::StreamPtr stream) {
        if (auto host = weak.lock()) {
          host->HandleConnectionClosed(std::move(stream));
        }
      },
      m_flag);
  if (status == TlmStatus::Success) {
    m_started = true;
  }
  return status;
}

TlmStatus ExtensionHelperHost::Stop() {
  std::shared_ptr<TlmConnectionClient> client;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started) {
      return TlmStatus::InvalidState;
    }
    m_started = false;
    client = m_client;
  }
  (void)client->CloseConnection();
  return TlmStatus::Success;
}

TlmStatus ExtensionHelperHost::ReadMessageFromBrowserExtension() {
  if (!IsStarted()) {
    return TlmStatus::InvalidState;
  }
  if (m_outputFailed.load()) {
    return TlmStatus::Complete;
  }
  std::string text;
  switch (ReadFrame(DescriptorSource(m_input), text)) {
    case FrameRead::End:
      return TlmStatus::Complete;
    case FrameRead::Empty:
    case FrameRead::TooLong:
      return TlmStatus::Unexpected;
    case FrameRead::Frame:
      break;
  }
  const TlmStatus status = HandleMessageFromBrowserExtension(text);
  // A write that failed while handling ends the program as end of input does.
  return m_outputFailed.load() ? TlmStatus::Complete : status;
}

TlmStatus ExtensionHelperHost::HandleMessageFromBrowserExtension(const std::string& text) {
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    return TlmStatus::InvalidParam;
  }
  if (!message.is_object()) {
    return TlmStatus::InvalidFormat;
  }
  const auto type = message.find(WebAppProtocolConstant::Type);
  const auto payload = message.find(WebAppProtocolConstant::Payload);
  if (type == message.end() || payload == message.end() || !type->is_string()) {
    return TlmStatus::InvalidFormat;
  }
  if (type->get_ref<const std::string&>() == kCommandType) {
    return HandleCommandMessage(*payload, text);
  }
  return SendMessageToService(text);
}

TlmStatus ExtensionHelperHost::HandleCommandMessage(const nlohmann::json& payload,
                                                    const std::string& text) {
  if (!payload.is_object()) {
    return TlmStatus::InvalidFormat;
  }
  const auto action = payload.find(WebAppProtocolConstant::Action);
  if (action == payload.end() || !action->is_string()) {
    return TlmStatus::InvalidFormat;
  }
  if (action->get_ref<const std::string&>() != kConnectAction) {
    return SendMessageToService(text);
  }
  std::shared_ptr<TlmConnectionClient> client;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    client = m_client;
  }
  const TlmStatus status = client->StartConnection();
  // The state goes out before the command is relayed, so that the extension always learns it
  // is connected before the daemon's answer to the command reaches it.
  SendConnectionStateToBrowserExtension(status == TlmStatus::Success);
  if (status == TlmStatus::Success) {
    (void)SendMessageToService(text);
  }
  return status;
}

TlmStatus ExtensionHelperHost::SendMessageToService(const std::string& text) {
  std::shared_ptr<TlmConnectionClient> client;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    client = m_client;
  }
  if (client->GetState() != TlmConnectionClientState::Connected) {
    return TlmStatus::InvalidConn;
  }
  return client->SendIpcMessage(TlmOpCode::TlmToServiceMessage, text);
}

TlmStatus ExtensionHelperHost::HandleMessageFromService(std::shared_ptr<TlmMsg> msg) {
  if (!IsStarted()) {
    return TlmStatus::InvalidState;
  }
  if (!msg || msg->GetOpCode() != TlmOpCode::TlmToMonitorMessage) {
    return TlmStatus::InvalidEvent;
  }
  const std::string payload(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize());
  (void)SendMessageToBrowserExtension(payload, m_output);
  return TlmStatus::Success;
}

void ExtensionHelperHost::HandleConnectionClosed(TlmConnectionClient::StreamPtr) {
  if (IsStarted()) {
    SendConnectionStateToBrowserExtension(false);
  }
}

std::string ExtensionHelperHost::ConnectionStateMessage(bool connected) {
  nlohmann::ordered_json message;
  message[WebAppProtocolConstant::Payload]["state"] =
      connected ? WebAppProtocolConstant::ConnectedState
                : WebAppProtocolConstant::DisconnectedState;
  message[WebAppProtocolConstant::Type] = WebAppProtocolConstant::ConnectionStateType;
  return message.dump();
}

void ExtensionHelperHost::SendConnectionStateToBrowserExtension(bool connected) {
  (void)SendMessageToBrowserExtension(ConnectionStateMessage(connected), m_output);
}

TlmStatus ExtensionHelperHost::SendMessageToBrowserExtension(std::string_view text, int fd) {
  const std::string frame = EncodeFrame(text);
  std::function<void()> onFailed;
  {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (m_outputFailed.load()) {
      return TlmStatus::IOStreamError;
    }
    if (WriteAll(fd, frame)) {
      return TlmStatus::Success;
    }
    m_outputFailed = true;
    onFailed = m_onOutputFailed;
  }
  if (onFailed) {
    onFailed();
  }
  return TlmStatus::IOStreamError;
}

}  // namespace telemetry::extensionHelper
