// The running system's version as numbers, for programs that only need to compare it (the
// per-user agent refuses to run on old systems).
//
// Stateless; any thread. Reads the OS version file (systemInfoProviders.h) on every call.
#pragma once

#include <cstdint>
#include <string_view>

namespace telemetry::macos {

struct OSVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  friend bool operator==(const OSVersion&, const OSVersion&) = default;
};

class SysUtils {
 public:
  // Major, minor and patch of "ProductVersion"; all 0 when the version cannot be read. A part
  // that is missing or does not start with a digit is 0.
  static OSVersion GetOSVersion();
  // The same for a version text ("14.5.1").
  static OSVersion ParseOSVersion(std::string_view version);
};

// The leading decimal digits of `text` as a number; 0 when there are none or they overflow.
uint32_t ParseVersionNumber(std::string_view text);

}  // namespace telemetry::macos
