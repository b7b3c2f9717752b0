// The computer name, the time zone and the time, which read the same on every platform.
#include <SystemConfiguration/SystemConfiguration.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"
#include "systemInfo/macos/systemInfoProviders.h"

namespace telemetry::macos {

quelt::PlatformString GetComputerName() {
  CFRef<CFStringRef> name(SCDynamicStoreCopyComputerName(nullptr, nullptr));
  if (name) {
    quelt::PlatformString text = GetStringFromCFString(name.Get());
    if (!text.empty()) {
      return text;
    }
  }
  // The host's own name stands in when the store keeps no computer name.
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0) {
    return quelt::PlatformString(host);
  }
  return {};
}

quelt::PlatformString GetTimezone() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr || local.tm_zone == nullptr) {
    return {};
  }
  return quelt::PlatformString(local.tm_zone);
}

quelt::PlatformString GetCurrentTimestamp() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return quelt::PlatformString(std::to_string(now.count()));
}

}  // namespace telemetry::macos
