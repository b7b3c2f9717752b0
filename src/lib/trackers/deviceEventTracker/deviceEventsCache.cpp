#include "trackers/deviceEventTracker/deviceEventsCache.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace telemetry {

namespace {

// 2^64, the first value a 64-bit count cannot hold.
constexpr double kTwoTo64 = 18446744073709551616.0;

std::optional<uint64_t> Count(const nlohmann::json& document, const char* key) {
  if (!document.is_object()) {
    return std::nullopt;
  }
  const auto member = document.find(key);
  if (member == document.end()) {
    return std::nullopt;
  }
  if (member->is_number_unsigned()) {
    return member->get<uint64_t>();
  }
  if (member->is_number_float()) {
    const double value = member->get<double>();
    if (std::isfinite(value) && value >= 0.0 && value < kTwoTo64) {
      return static_cast<uint64_t>(value);
    }
  }
  // Negative integers, strings, booleans, null, arrays and objects.
  return std::nullopt;
}

}  // namespace

std::optional<DeviceEventsCache> ParseDeviceEventsCache(std::string_view text) {
  const nlohmann::json document =
      nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                            /*ignore_comments=*/false);
  if (document.is_discarded()) {
    return std::nullopt;
  }
  return DeviceEventsCache{Count(document, JSON_KEY_BOOT_TIME),
                           Count(document, JSON_KEY_SHUTDOWN_TIME)};
}

std::string FormatDeviceEventsCache(uint64_t bootTime, uint64_t shutdownTime) {
  nlohmann::json document = nlohmann::json::object();
  document[JSON_KEY_BOOT_TIME] = bootTime;
  document[JSON_KEY_SHUTDOWN_TIME] = shutdownTime;
  return document.dump(4) + "\n";
}

}  // namespace telemetry
