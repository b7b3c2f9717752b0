// The content of "deviceEvents.json", the boot and shutdown times the device event tracker
// reported last, in milliseconds since the epoch:
//
//   {
//       "bootTime": 1710000000000,
//       "shutdownTime": 1709990000000
//   }
//
// The file is written with four spaces of indentation, the keys in this order and a line feed
// after the closing brace. Reading takes any JSON number that is a whole count of milliseconds
// in the unsigned 64-bit range (an integer, or a finite floating-point number, whose fraction is
// dropped); a negative, non-finite or out-of-range number, another type or a missing member is
// an invalid value for that key only. Other members are ignored. The file comes from disk, so
// the reader takes any bytes and never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry {

inline constexpr const char* kDeviceEventsCacheFile = "deviceEvents.json";
inline constexpr const char* JSON_KEY_BOOT_TIME = "bootTime";
inline constexpr const char* JSON_KEY_SHUTDOWN_TIME = "shutdownTime";

struct DeviceEventsCache {
  std::optional<uint64_t> bootTime;      // absent: the member is missing or invalid
  std::optional<uint64_t> shutdownTime;  // likewise
};

// The values of the file's `text`; nothing when the text is not one JSON document (comments
// are not allowed). A document that is not an object has two invalid values.
std::optional<DeviceEventsCache> ParseDeviceEventsCache(std::string_view text);

// The file's text for the two times.
std::string FormatDeviceEventsCache(uint64_t bootTime, uint64_t shutdownTime);

}  // namespace telemetry
