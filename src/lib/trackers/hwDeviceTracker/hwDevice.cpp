#include "trackers/hwDeviceTracker/hwDevice.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace telemetry {

namespace {

using Json = nlohmann::json;

int64_t Seconds(TlmTimePoint time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The time `value` seconds after the epoch, when it is an integer that a time point holds.
std::optional<TlmTimePoint> TimeOf(const Json& value) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000;
  int64_t seconds = 0;
  if (value.is_number_unsigned()) {
    const uint64_t unsignedSeconds = value.get<uint64_t>();
    if (unsignedSeconds > static_cast<uint64_t>(kMaxSeconds)) {
      return std::nullopt;
    }
    seconds = static_cast<int64_t>(unsignedSeconds);
  } else if (value.is_number_integer()) {
    seconds = value.get<int64_t>();
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return TlmTimePoint(std::chrono::seconds(seconds));
}

void TakeText(const Json& object, const char* key, quelt::PlatformString& field) {
  const auto found = object.find(key);
  if (found != object.end() && found->is_string()) {
    field = found->get<std::string>();
  }
}

void TakeBool(const Json& object, const char* key, bool& field) {
  const auto found = object.find(key);
  if (found != object.end() && found->is_boolean()) {
    field = found->get<bool>();
  }
}

}  // namespace

Json HWDevice::ToJson() const {
  Json object = Json::object();
  object["deviceId"] = m_deviceId;
  object["deviceInstanceId"] = m_deviceInstanceId;
  object["busType"] = m_busType;
  object["deviceName"] = m_deviceName;
  object["deviceType"] = m_deviceType;
  object["manufacturer"] = m_manufacturer;
  object["driverProvider"] = m_driverProvider;
  object["driverVersion"] = m_driverVersion;
  if (m_driverPublishedDate != kUnknownTime) {
    object["driverPublishedDate"] = Seconds(m_driverPublishedDate);
  }
  object["hasProblem"] = m_hasProblem;
  object["problemCode"] = m_problemCode;
  if (m_problemDesc) {
    object["problemDesc"] = *m_problemDesc;
  }
  if (m_lastRemovalTime) {
    object["lastRemovalTime"] = Seconds(*m_lastRemovalTime);
  }
  object["isPresent"] = m_isPresent;
  return object;
}

TlmStatus HWDevice::FromJson(const Json& value) {
  if (!value.is_object()) {
    return TlmStatus::Unexpected;
  }
  const auto id = value.find("deviceId");
  if (id == value.end() || !id->is_string()) {
    return TlmStatus::Unexpected;
  }
  m_deviceId = id->get<std::string>();
  TakeText(value, "deviceInstanceId", m_deviceInstanceId);
  TakeText(value, "busType", m_busType);
  TakeText(value, "deviceName", m_deviceName);
  TakeText(value, "deviceType", m_deviceType);
  TakeText(value, "manufacturer", m_manufacturer);
  TakeText(value, "driverProvider", m_driverProvider);
  TakeText(value, "driverVersion", m_driverVersion);
  if (const auto found = value.find("problemDesc"); found != value.end() && found->is_string()) {
    m_problemDesc = found->get<std::string>();
  }
  if (const auto found = value.find("driverPublishedDate"); found != value.end()) {
    if (const auto time = TimeOf(*found)) {
      m_driverPublishedDate = *time;
    }
  }
  if (const auto found = value.find("lastRemovalTime"); found != value.end()) {
    if (const auto time = TimeOf(*found)) {
      m_lastRemovalTime = *time;
    }
  }
  if (const auto found = value.find("problemCode");
      found != value.end() && found->is_number_unsigned() &&
      found->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    m_problemCode = static_cast<uint32_t>(found->get<uint64_t>());
  }
  TakeBool(value, "hasProblem", m_hasProblem);
  TakeBool(value, "isPresent", m_isPresent);
  return TlmStatus::Success;
}

}  // namespace telemetry
