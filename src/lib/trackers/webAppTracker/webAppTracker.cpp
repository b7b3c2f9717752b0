#include "trackers/webAppTracker/webAppTracker.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/weakMethod.h"
#include "trackers/webAppTracker/webAppEvent.h"
#include "trackers/webAppTracker/webAppExtensionConfig.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> WebAppTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::WebAppTracker");

const EventDescriptorList WebAppTracker::s_eventsDesc = {
    MakeEventDescriptor<WebAppMetricsSpeedData>("web_app_speed", EventKind::Event,
                                                "web_app_metrics"),
    MakeEventDescriptor<WebAppMetricsErrorData>("web_app_error", EventKind::Event,
                                                "web_app_metrics"),
};

const std::vector<int32_t> WebAppTracker::SupportedVersions = {1};

namespace {

using Json = nlohmann::json;
using C = WebAppProtocolConstant;

// The extension's messages nest three levels deep; far deeper ones are refused before parsing,
// so that nothing later walks an unbounded nesting recursively.
constexpr size_t kMaxDepth = 32;

bool WithinDepth(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// A text member that is not longer than the limit.
bool IsBoundedText(const Json& value) {
  return value.is_string() &&
         value.get_ref<const std::string&>().size() <= WebAppTracker::kMaxTextBytes;
}

// The member `key` when it is a bounded text.
const Json* BoundedText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && IsBoundedText(*it) ? &*it : nullptr;
}

// An integer of the message that fits 32 bits.
std::optional<int32_t> ToInt32(const Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return static_cast<int32_t>(number);
    }
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number >= std::numeric_limits<int32_t>::min() &&
        number <= std::numeric_limits<int32_t>::max()) {
      return static_cast<int32_t>(number);
    }
  }
  return std::nullopt;
}

std::string Compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The part of a URL before its query or fragment, which may carry session tokens.
quelt::PlatformString WithoutQuery(quelt::PlatformString text) {
  const size_t cut = text.find_first_of("?#");
  if (cut != quelt::PlatformString::npos) {
    text.erase(cut);
  }
  return text;
}

}  // namespace

WebAppTracker::WebAppTracker(const quelt::PlatformString& name,
                             std::shared_ptr<quelt::config::Storage> settings,
                             std::shared_ptr<quelt::config::Storage> browserExtensionSettings,
                             std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                             const _GUID& endpoint)
    : Tracker(name, WebAppTrackerDiag::s_logger),
      m_loggerGroup(std::move(loggerGroup)),
      m_browserExtensionSettings(std::move(browserExtensionSettings)),
      m_endpoint(endpoint) {
  if (m_loggerGroup) {
    m_loggerGroup->AddLogger(m_logger);
  }
  if (!settings) {
    return;
  }
  m_options = quelt::config::CreateOptionStorage(settings, "WebAppTrackerOptions", 0);
  m_options->Define(webAppTrackerConfig::TestMode);
  m_testMode = m_options->ReadValue(webAppTrackerConfig::TestMode);
  m_testModeWatcher = quelt::config::CreateStorageWatcher(
      m_options, {quelt::config::Key(webAppTrackerConfig::TestMode.key, '/')});
  // Reset by the destructor before anything it reads goes.
  auto connection = m_testModeWatcher->ConnectWatchEvent(
      [this](const quelt::config::WatchedValues&) { ReadConfigValues(); });
  if (connection) {
    m_watcherConnection = std::move(*connection);
  }
}

WebAppTracker::~WebAppTracker() {
  m_watcherConnection.Reset();
  m_extensionConfig.reset();
  m_server.reset();
  if (m_loggerGroup) {
    m_loggerGroup->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& WebAppTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

void WebAppTracker::ReadConfigValues() {
  if (!m_options) {
    return;
  }
  const bool testMode = m_options->ReadValue(webAppTrackerConfig::TestMode);
  Lock lock(m_mutex);
  m_testMode = testMode;
}

bool WebAppTracker::GetTestMode() {
  Lock lock(m_mutex);
  return m_testMode;
}

std::shared_ptr<WebAppExtensionConfig> WebAppTracker::SetupExtensionConfig() {
  auto config = WebAppExtensionConfig::CreateInstance(
      m_loggerGroup, m_browserExtensionSettings, [self = quelt::WeakSelf(this)] {
        QUELT_LOG_INFO(WebAppTrackerDiag::s_logger, "Detect extension config changed");
        if (auto tracker = self()) {
          tracker->PushConfig();
        }
      });
  config->ReadConfig();
  return config;
}

std::shared_ptr<TlmConnectionServer> WebAppTracker::MakeConnectionServer() {
  return std::make_shared<TlmConnectionServer>(m_loggerGroup);
}

TlmStatus WebAppTracker::OnInit() {
  m_extensionConfig = SetupExtensionConfig();
  m_server = MakeConnectionServer();
  // The server outlives no call of the tracker: its callbacks hold the tracker weakly.
  TlmStatus status = m_server->Init(
      m_endpoint, quelt::WeakMethod(this, &WebAppTracker::HandleMessageFromBrowserExtension),
      quelt::WeakMethod(this, &WebAppTracker::HandleStreamClose), m_testMode);
  if (status != TlmStatus::Success) {
    // The start will fail on it and say so.
    QUELT_LOG_ERROR(m_logger, "Fail to initialize ipc server with status {}",
                    static_cast<uint32_t>(status));
  }
  return TlmStatus::Success;
}

TlmStatus WebAppTracker::OnStart() {
  QUELT_LOG_INFO(m_logger, "IPC server start");
  if (TlmStatus status = m_server->Start(); status != TlmStatus::Success) {
    QUELT_LOG_ERROR(m_logger, "Fail to start ipc server with status {}",
                    static_cast<uint32_t>(status));
    return TlmStatus::Unexpected;
  }
  return TlmStatus::Success;
}

void WebAppTracker::OnStop(Lock& lock) {
  QUELT_LOG_INFO(m_logger, "IPC server stop");
  // The stop waits for the streams' callbacks, which take the tracker mutex.
  lock.unlock();
  const TlmStatus status = m_server->Stop();
  lock.lock();
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(m_logger, "Fail to stop ipc server with status {}",
                    static_cast<uint32_t>(status));
  }
  // The server does not report the streams it closes itself.
  m_browserExtensions.clear();
}

void WebAppTracker::HandleStreamClose(const quelt::PlatformString& streamName) {
  QUELT_LOG_INFO(m_logger, "Handle close event for stream {}", streamName);
  Lock lock(m_mutex);
  if (m_browserExtensions.erase(streamName) == 0) {
    QUELT_LOG_INFO(m_logger, "Stream {} cannot be found", streamName);
  }
}

void WebAppTracker::HandleMessageFromBrowserExtension(std::shared_ptr<TlmMsg> msg) {
  if (!msg || msg->GetOpCode() != TlmOpCode::TlmToServiceMessage) {
    return;
  }
  const std::string_view body(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize());
  HandleMessage(msg->GetOpCode(), body, TlmConnectionServer::StreamNameOf(*msg));
}

void WebAppTracker::HandleMessage(TlmOpCode op, std::string_view body,
                                  const quelt::PlatformString& streamName) {
  if (op != TlmOpCode::TlmToServiceMessage) {
    return;
  }
  Json message = body.size() <= kMaxBodyBytes && WithinDepth(body)
                     ? Json::parse(body, nullptr, false)
                     : Json(Json::value_t::discarded);
  if (message.is_discarded()) {
    QUELT_LOG_ERROR(m_logger, "Failed to parse json string from browser extension");
    return;
  }
  if (!message.is_object() || !message.contains(C::Type) || !message.contains(C::Payload)) {
    QUELT_LOG_ERROR(m_logger, "Invalid message: message don't contains type or payload");
    return;
  }
  const Json& type = message[C::Type];
  const Json& payload = message[C::Payload];
  if (!IsBoundedText(type)) {
    QUELT_LOG_ERROR(m_logger, "Invalid message: type is not string type");
    return;
  }
  if (!payload.is_object()) {
    QUELT_LOG_ERROR(m_logger, "Invalid message: payload is not object type");
    return;
  }
  try {
    const std::string& typeText = type.get_ref<const std::string&>();
    if (typeText == "command") {
      HandleCommandMessage(payload, streamName);
    } else if (typeText == "metrics") {
      HandleMetricsMessage(payload, streamName);
    } else {
      QUELT_LOG_ERROR(m_logger, "Unsupported type in message: {}", typeText);
    }
  } catch (const Json::exception&) {
    QUELT_LOG_ERROR(m_logger, "Process JSON message error");
  }
}

void WebAppTracker::HandleCommandMessage(const Json& payload,
                                         const quelt::PlatformString& streamName) {
  auto action = payload.find(C::Action);
  if (action == payload.end()) {
    QUELT_LOG_ERROR(m_logger, "Invalid command message: payload don't contains action");
    return;
  }
  if (!IsBoundedText(*action)) {
    QUELT_LOG_ERROR(m_logger, "Invalid command message: action is not string type");
    return;
  }
  const std::string& text = action->get_ref<const std::string&>();
  if (text == "connect") {
    HandleNewConnection(payload, streamName);
  } else {
    QUELT_LOG_ERROR(m_logger, "Unsupported action in command message: {}", text);
  }
}

void WebAppTracker::HandleNewConnection(const Json& payload,
                                        const quelt::PlatformString& streamName) {
  auto versions = payload.find(C::SupportedVersions);
  if (versions == payload.end()) {
    QUELT_LOG_ERROR(m_logger, "Invalid connect message: payload don't contains supported_versions");
    return;
  }
  if (!versions->is_array()) {
    QUELT_LOG_ERROR(m_logger, "Invalid connect message: supported_versions is not array type");
    return;
  }
  if (versions->empty()) {
    QUELT_LOG_ERROR(m_logger, "Invalid connect message: supported_versions is empty");
    return;
  }
  std::vector<int32_t> client;
  client.reserve(versions->size());
  for (const Json& item : *versions) {
    // Narrowed only when it fits: 4294967297 is no version 1.
    std::optional<int32_t> version = ToInt32(item);
    if (!version) {
      QUELT_LOG_ERROR(m_logger, "Invalid connect message: the item in supported_versions is not valid");
      return;
    }
    client.push_back(*version);
  }
  const int32_t negotiated = ResolveNegotiateVersion(client, SupportedVersions);
  if (negotiated != -1) {
    auto record = std::make_shared<BrowserExtension>();
    record->m_supportedVersions = client;
    record->m_negotiatedVersion = negotiated;
    struct Field {
      const char* key;
      quelt::PlatformString BrowserExtension::*member;
      const char* error;
    };
    const Field fields[] = {
        {C::BrowserName, &BrowserExtension::m_browser,
         "Invalid connect message: browser not existed or invalid type"},
        {C::BrowserVersion, &BrowserExtension::m_browserVersion,
         "Invalid connect message: browser_version not existed or invalid type"},
        {C::ExtensionVersion, &BrowserExtension::m_extensionVersion,
         "Invalid connect message: extension_version not existed or invalid type"},
    };
    for (const Field& field : fields) {
      if (BoundedText(payload, field.key)) {
        (*record).*field.member = JsonObjectGetString(payload, field.key);
      } else {
        QUELT_LOG_ERROR(m_logger, "{}", field.error);
      }
    }
    Lock lock(m_mutex);
    // A stream that has gone would keep its record for ever: its close was reported already.
    if (m_server && m_server->GetPeer(streamName)) {
      m_browserExtensions[streamName] = std::move(record);
    } else {
      QUELT_LOG_INFO(m_logger, "Stream {} cannot be found", streamName);
    }
  }
  QUELT_LOG_INFO(m_logger, "Receive new connect message, negotiate version is {}, payload is {}",
                 negotiated, Compact(payload));
  SendConfigMessage(negotiated, streamName);
}

int32_t WebAppTracker::ResolveNegotiateVersion(const std::vector<int32_t>& client,
                                               const std::vector<int32_t>& server) {
  std::optional<int32_t> best;
  auto c = client.begin();
  auto s = server.begin();
  while (c != client.end() && s != server.end()) {
    if (*c < *s) {
      ++c;
    } else if (*s < *c) {
      ++s;
    } else {
      if (!best || *c > *best) {
        best = *c;
      }
      ++c;
      ++s;
    }
  }
  return best.value_or(-1);
}

std::string WebAppTracker::MakeConfigMessage(int32_t version) const {
  Json payload = Json::object();
  payload["negotiate_version"] = version;
  if (version == 1 && m_extensionConfig) {
    const quelt::PlatformString mode = m_extensionConfig->GetMode();
    payload[C::Mode] = std::string(mode);
    auto toJson = [](const std::vector<quelt::PlatformString>& list) {
      Json array = Json::array();
      for (const auto& item : list) {
        array.push_back(std::string(item));
      }
      return array;
    };
    if (mode == WebAppExtensionConfig::kAllowList) {
      payload[C::AllowList] = toJson(m_extensionConfig->GetAllowList());
    } else if (mode == WebAppExtensionConfig::kDenyList) {
      payload[C::DenyList] = toJson(m_extensionConfig->GetDenyList());
    }
  }
  Json message = Json::object();
  message[C::Type] = C::ConfigType;
  message[C::Payload] = std::move(payload);
  return Compact(message);
}

void WebAppTracker::SendConfigMessage(int32_t version, const quelt::PlatformString& streamName) {
  if (!m_server) {
    return;
  }
  // A failed send is logged by the server.
  (void)m_server->SendIpcMessageToOne(streamName, TlmOpCode::TlmToMonitorMessage,
                                      MakeConfigMessage(version));
}

void WebAppTracker::PushConfig() {
  Lock lock(m_mutex);
  for (const auto& [name, record] : m_browserExtensions) {
    SendConfigMessage(record->m_negotiatedVersion, name);
  }
}

void WebAppTracker::HandleMetricsMessage(const Json& payload,
                                         const quelt::PlatformString& streamName) {
  auto version = payload.find(C::Version);
  if (version == payload.end()) {
    QUELT_LOG_TRACE(m_logger, "Invalid metrics message: payload don't contains version");
    return;
  }
  if (!version->is_number_integer()) {
    QUELT_LOG_TRACE(m_logger, "Invalid metrics message: version is not integer type");
    return;
  }
  const std::optional<int32_t> number = ToInt32(*version);
  if (!number || std::find(SupportedVersions.begin(), SupportedVersions.end(), *number) ==
                     SupportedVersions.end()) {
    QUELT_LOG_TRACE(m_logger, "Invalid metrics message: payload with version {} is not support",
                    Compact(*version));
    return;
  }
  if (*number == 1) {
    HandleMetricsPayloadVersion1(payload, streamName);
  }
}

void WebAppTracker::HandleMetricsPayloadVersion1(const Json& payload,
                                                 const quelt::PlatformString& streamName) {
  auto event = payload.find(C::EventName);
  if (event == payload.end()) {
    QUELT_LOG_TRACE(m_logger, "Invalid metrics message: payload don't contains event");
    return;
  }
  if (!IsBoundedText(*event)) {
    QUELT_LOG_TRACE(m_logger, "Invalid metrics message: event is not string type");
    return;
  }
  auto host = payload.find(C::UrlHost);
  if (host == payload.end()) {
    QUELT_LOG_TRACE(m_logger, "Invalid metrics message: payload don't contains url's host");
    return;
  }
  if (!IsBoundedText(*host)) {
    QUELT_LOG_TRACE(m_logger, "Invalid metrics message: host url is not string type");
    return;
  }
  const std::string& eventName = event->get_ref<const std::string&>();
  if (eventName == "speed") {
    auto duration = payload.find(C::Duration);
    if (duration == payload.end()) {
      QUELT_LOG_TRACE(m_logger,
                      "Invalid metrics message: payload of speed event don't contains durations");
      return;
    }
    const bool numbers =
        duration->is_array()
            ? std::all_of(duration->begin(), duration->end(),
                          [](const Json& item) { return item.is_number(); })
            : duration->is_number();
    if (!numbers) {
      QUELT_LOG_TRACE(m_logger, "Invalid metrics message: the item in duration is not valid");
      return;
    }
    // A single number passes the check above and fails here, as the caller reports.
    const auto durations = duration->get<std::vector<double>>();
    auto data = MakeEventData<WebAppMetricsSpeedData>();
    DecorateCommonAttributes(payload, streamName, data);
    ParseDurations(durations, data);
    if (BoundedText(payload, C::Protocol)) {
      data->m_protocol = JsonObjectGetString(payload, C::Protocol);
    }
    if (auto bytes = payload.find(C::TransferBytes);
        bytes != payload.end() && bytes->is_number_unsigned()) {
      data->m_transferBytes = bytes->get<uint64_t>();
    }
    RaiseWebAppEvent(data);
  } else if (eventName == "error") {
    auto error = payload.find(C::Error);
    if (error == payload.end()) {
      QUELT_LOG_TRACE(m_logger,
                      "Invalid metrics message: payload of error event don't contains error");
      return;
    }
    if (!IsBoundedText(*error)) {
      QUELT_LOG_TRACE(m_logger, "Invalid metrics message: error is not string type");
      return;
    }
    auto data = MakeEventData<WebAppMetricsErrorData>();
    DecorateCommonAttributes(payload, streamName, data);
    data->m_error = JsonObjectGetString(payload, C::Error);
    RaiseWebAppEvent(data);
  }
}

void WebAppTracker::DecorateCommonAttributes(const Json& payload,
                                             const quelt::PlatformString& streamName,
                                             const std::shared_ptr<WebAppMetricsCommonData>& data) {
  if (BoundedText(payload, C::UrlHost)) {
    data->m_targetUrlHost = JsonObjectGetString(payload, C::UrlHost);
  }
  if (BoundedText(payload, C::UrlRelative)) {
    data->m_targetUrlRelative = WithoutQuery(JsonObjectGetString(payload, C::UrlRelative));
  }
  Lock lock(m_mutex);
  auto found = m_browserExtensions.find(streamName);
  if (found != m_browserExtensions.end()) {
    data->m_browserName = found->second->m_browser;
    data->m_browserVersion = found->second->m_browserVersion;
    data->m_extensionVersion = found->second->m_extensionVersion;
  }
}

void WebAppTracker::ParseDurations(const std::vector<double>& durations,
                                   const std::shared_ptr<WebAppMetricsSpeedData>& data) const {
  if (durations.size() != WebAppMetricsSpeedData::kDurationCount) {
    return;
  }
  auto fields = data->Durations();
  for (size_t i = 0; i < fields.size(); ++i) {
    *fields[i] = GetDuration(durations, static_cast<WebAppProtocolConstant::DurationIndex>(i));
  }
}

std::optional<double> WebAppTracker::GetDuration(const std::vector<double>& durations,
                                                 WebAppProtocolConstant::DurationIndex index) {
  if (index >= durations.size() || durations[index] == -1.0) {
    return std::nullopt;
  }
  return durations[index];
}

quelt::PlatformString WebAppTracker::JsonObjectGetString(const Json& object, const char* key) {
  if (!object.is_object()) {
    return {};
  }
  const Json* member = BoundedText(object, key);
  if (!member) {
    return {};
  }
  auto converted = quelt::ConvertUtf8ToMultibyte(member->get_ref<const std::string&>(),
                                                 quelt::ConvertStringMode::Exact);
  return converted ? quelt::PlatformString(std::move(*converted)) : quelt::PlatformString();
}

std::optional<WebAppTracker::BrowserExtension> WebAppTracker::GetBrowserExtension(
    const quelt::PlatformString& streamName) {
  Lock lock(m_mutex);
  auto found = m_browserExtensions.find(streamName);
  if (found == m_browserExtensions.end()) {
    return std::nullopt;
  }
  return *found->second;
}

void WebAppTracker::RaiseWebAppEvent(const std::shared_ptr<EventData>& data) {
  if (!data) {
    return;
  }
  Lock lock(m_mutex);
  if (m_state == TrackerState::Started) {
    RaiseEvent(data);
  }
}

}  // namespace telemetry
