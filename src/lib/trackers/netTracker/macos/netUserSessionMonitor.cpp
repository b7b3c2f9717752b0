#include "trackers/netTracker/macos/netUserSessionMonitor.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/weakMethod.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "tlmUserSessionMonitor/tlmUserSessionMonitorMacos.h"
#include "trackers/netTracker/netTrackerDiag.h"

namespace telemetry::macos {

namespace {

constexpr int kDot11PropertiesMessage = 5;
constexpr int kLocationServiceMessage = 6;

// Interface names are compared without regard to case.
quelt::PlatformString CacheKey(const quelt::PlatformString& name) {
  quelt::PlatformString key = name;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

}  // namespace

NetUserSessionMonitor::NetUserSessionMonitor(std::shared_ptr<TlmUserSessionMonitorMacos> manager)
    : m_manager(std::move(manager)) {}

NetUserSessionMonitor::~NetUserSessionMonitor() = default;

TlmStatus NetUserSessionMonitor::Start() {
  std::lock_guard lock(m_mutex);
  if (m_started) {
    QUELT_LOG_INFO(NetTrackerLog(), "Monitor has already started");
    return TlmStatus::InvalidState;
  }
  const TlmStatus status = m_manager->SubscribeMessage(
      quelt::WeakMethod(this, &NetUserSessionMonitor::HandleMessageFromMonitor), nullptr,
      m_subscriptionKey);
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(NetTrackerLog(), "Failed to subscribe user session monitor with {}", status);
    return status;
  }
  m_started = true;
  return TlmStatus::Success;
}

TlmStatus NetUserSessionMonitor::Stop() {
  uint32_t key = 0;
  {
    std::lock_guard lock(m_mutex);
    if (!m_started) {
      QUELT_LOG_INFO(NetTrackerLog(), "Monitor has not started");
      return TlmStatus::InvalidState;
    }
    m_started = false;
    key = m_subscriptionKey;
  }
  m_manager->UnSubscribeMessage(key);
  return TlmStatus::Success;
}

TlmStatus NetUserSessionMonitor::GetDot11InSessionProperty(_IN_SESSION_DATA& data) {
  std::string request;
  {
    std::lock_guard lock(m_mutex);
    if (!m_started) {
      QUELT_LOG_WARN(NetTrackerLog(), "Monitor has not started");
      return TlmStatus::InvalidState;
    }
    if (data.m_interfaceName.empty()) {
      QUELT_LOG_INFO(NetTrackerLog(), "Invalid interface name.");
      return TlmStatus::InvalidParam;
    }
    auto cached = m_cache.find(CacheKey(data.m_interfaceName));
    if (cached != m_cache.end()) {
      data.m_ssid = cached->second.m_ssid;
      data.m_security = cached->second.m_security;
      return TlmStatus::Success;
    }
    request = EncodeDot11InSessionData(data);
    QUELT_LOG_INFO(NetTrackerLog(), "Encode command to {}", request);
  }
  auto reply = SendRequestToMonitor(request);
  if (!reply) {
    return reply.error();
  }
  _IN_SESSION_DATA answer;
  answer.m_interfaceName = data.m_interfaceName;
  const TlmStatus decoded = DecodeDot11InSessionData(*reply, answer);
  if (decoded != TlmStatus::Success) {
    return decoded;
  }
  // The agent's answer for an interface it cannot read (or that is not Wi-Fi) says nothing:
  // it must not replace what the daemon read itself, nor stand in the cache.
  if (answer.m_ssid.empty() && answer.m_security == kUnknownSecurity) {
    QUELT_LOG_INFO(NetTrackerLog(), "The agent cannot read the Wi-Fi of {}", data.m_interfaceName);
    return TlmStatus::NoValue;
  }
  data.m_ssid = answer.m_ssid;
  data.m_security = answer.m_security;
  std::lock_guard lock(m_mutex);
  m_cache[CacheKey(data.m_interfaceName)] = std::move(answer);
  return TlmStatus::Success;
}

bool NetUserSessionMonitor::GetLocationServiceAuthorized() const {
  return m_locationServiceAuthorized.load();
}

TlmStatus NetUserSessionMonitor::RetrieveLocationServiceStatus() {
  {
    std::lock_guard lock(m_mutex);
    if (!m_started) {
      QUELT_LOG_WARN(NetTrackerLog(), "Monitor has not started");
      return TlmStatus::InvalidState;
    }
  }
  const std::string request = nlohmann::json{{"messageName", kLocationServiceMessage}}.dump();
  auto reply = SendRequestToMonitor(request);
  if (!reply) {
    return reply.error();
  }
  return DecodeLocationServiceData(*reply);
}

void NetUserSessionMonitor::InvalidateCache(const quelt::PlatformString& interfaceName) {
  std::lock_guard lock(m_mutex);
  m_cache.erase(CacheKey(interfaceName));
}

void NetUserSessionMonitor::HandleMessageFromMonitor(const std::shared_ptr<TlmMsg>& msg) {
  if (!msg) {
    return;
  }
  std::lock_guard lock(m_mutex);
  if (!m_started) {
    QUELT_LOG_INFO(NetTrackerLog(), "Monitor has not started");
    return;
  }
  if (msg->GetOpCode() != TlmOpCode::TlmToServiceMessage) {
    QUELT_LOG_INFO(NetTrackerLog(), "Monitor does not handle the message {}",
                   static_cast<uint32_t>(msg->GetOpCode()));
    return;
  }
  // Only the user at the console decides what the daemon may ask on that user's behalf.
  if (!m_manager->IsFromCurrentUser(*msg)) {
    QUELT_LOG_WARN(NetTrackerLog(),
                   "Ignored a location service message from an agent that is not the "
                   "console user's.");
    return;
  }
  DecodeLocationServiceData(
      std::string_view(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize()));
}

std::string NetUserSessionMonitor::EncodeDot11InSessionData(const _IN_SESSION_DATA& data) {
  return nlohmann::json{{"interface", std::string(data.m_interfaceName)},
                        {"messageName", kDot11PropertiesMessage}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TlmStatus NetUserSessionMonitor::DecodeDot11InSessionData(std::string_view text,
                                                          _IN_SESSION_DATA& data) {
  QUELT_LOG_INFO(NetTrackerLog(), "Decode in-session app message: {}", text);
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    QUELT_LOG_WARN(NetTrackerLog(), "Discarded json: {}", text);
    return TlmStatus::Unexpected;
  }
  if (!json.is_object()) {
    return TlmStatus::Unexpected;
  }
  auto interface = json.find("interface");
  auto ssid = json.find("ssid");
  auto security = json.find("security");
  if (interface == json.end() || ssid == json.end() || !ssid->is_string() ||
      security == json.end() || !security->is_number()) {
    return TlmStatus::Unexpected;
  }
  int32_t code = kUnknownSecurity;
  if (security->is_number_unsigned()) {
    const auto value = security->get<uint64_t>();
    if (value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      code = static_cast<int32_t>(value);
    }
  } else if (security->is_number_integer()) {
    const auto value = security->get<int64_t>();
    if (value >= std::numeric_limits<int32_t>::min() &&
        value <= std::numeric_limits<int32_t>::max()) {
      code = static_cast<int32_t>(value);
    }
  }
  data.m_ssid = ssid->get<std::string>();
  data.m_security = code;
  return TlmStatus::Success;
}

TlmStatus NetUserSessionMonitor::DecodeLocationServiceData(std::string_view text) {
  QUELT_LOG_INFO(NetTrackerLog(), "Decode location service message: {}", text);
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    QUELT_LOG_WARN(NetTrackerLog(), "Discarded json: {}", text);
    return TlmStatus::Unexpected;
  }
  auto name = json.is_object() ? json.find("messageName") : json.end();
  if (!json.is_object() || name == json.end() || !name->is_number_integer()) {
    QUELT_LOG_WARN(NetTrackerLog(), "Message name is missing.");
    return TlmStatus::InvalidParam;
  }
  const auto messageName = name->get<int64_t>();
  if (messageName != kLocationServiceMessage) {
    QUELT_LOG_WARN(NetTrackerLog(), "Message name is {}.", messageName);
    return TlmStatus::InvalidParam;
  }
  auto authorized = json.find("locationService");
  if (authorized == json.end() || !authorized->is_boolean()) {
    QUELT_LOG_WARN(NetTrackerLog(), "Location service status is missing.");
    return TlmStatus::InvalidParam;
  }
  const bool value = authorized->get<bool>();
  m_locationServiceAuthorized.store(value);
  QUELT_LOG_INFO(NetTrackerLog(), "Location service authorization status is: {}", value);
  return TlmStatus::Success;
}

quelt::expected<std::string, TlmStatus> NetUserSessionMonitor::SendRequestToMonitor(
    std::string_view text) {
  auto stream = m_manager->GetStreamForCurrentUser();
  if (!stream) {
    QUELT_LOG_WARN(NetTrackerLog(), "Failed to get the stream of the console user with {}",
                   stream.error());
    return quelt::unexpected(stream.error());
  }
  auto reply = m_manager->SendRequestToMonitor(*stream, TlmOpCode::TlmToMonitorReq, text);
  if (!reply) {
    QUELT_LOG_WARN(NetTrackerLog(), "Failed to send the request to the session monitor with {}",
                   reply.error());
    return quelt::unexpected(reply.error());
  }
  if (!*reply) {
    QUELT_LOG_WARN(NetTrackerLog(), "Message from agent is nullptr");
    return quelt::unexpected(TlmStatus::NoValue);
  }
  std::string payload(reinterpret_cast<const char*>((*reply)->GetData()), (*reply)->GetSize());
  QUELT_LOG_INFO(NetTrackerLog(), "Response json: {}", payload);
  return payload;
}

}  // namespace telemetry::macos
