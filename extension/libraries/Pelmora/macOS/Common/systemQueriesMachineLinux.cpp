// The machine of systemQueries.h from Linux: its name and model from uname, /proc and /sys, the
// host's memory, the host name, the OS version from the system version list that the stand-in
// machine carries at its fixed path, and the local time zone.
#include "Common/systemQueries.h"

#include <CoreFoundation/CoreFoundation.h>

#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "Common/cfUtils.h"
#include "Common/fileAccess.h"
#include "Common/procText.h"
#include "Common/systemQueriesLinux.h"
#include "base/fixedPath.h"

namespace Pelmora::system {

namespace {

constexpr const char* kSystemVersionFile = "/System/Library/CoreServices/SystemVersion.plist";

}  // namespace

quelt::expected<int, int> processTranslated() { return quelt::unexpected(ENOENT); }

quelt::expected<std::string, int> machineName() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    return quelt::unexpected(errno);
  }
  std::string machine = names.machine;
  if (machine == "aarch64") {
    machine = "arm64";
  }
  return machine;
}

std::optional<std::string> cpuBrand() {
  const std::optional<std::string> info = readRegularFile("/proc/cpuinfo", kDefaultReadLimit);
  if (!info) {
    return std::nullopt;
  }
  const std::optional<std::string_view> brand = proc::lineValue(*info, "model name");
  if (!brand || brand->empty()) {
    return std::nullopt;
  }
  return std::string(*brand);
}

std::optional<std::string> hardwareModel() {
  const std::optional<std::string> model =
      readRegularFile("/sys/class/dmi/id/product_name", kSmallFileLimit);
  if (!model || proc::trimmed(*model).empty()) {
    return std::nullopt;
  }
  return std::string(proc::trimmed(*model));
}

quelt::expected<HostBasicInfo, int> hostBasicInfo() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) {
    return quelt::unexpected(errno != 0 ? errno : EINVAL);
  }
  HostBasicInfo info;
  info.maxMemory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  if (auto machine = machineName()) {
    info.processorTypeName = *machine;
  }
  return info;
}

std::optional<std::string> localHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<OSVersion> osVersion() {
  const std::optional<std::string> bytes =
      readRegularFile(quelt::FixedPath(kSystemVersionFile), kSmallFileLimit);
  if (!bytes) {
    return std::nullopt;
  }
  CFRef<CFPropertyListRef> list = propertyListFrom(*bytes, kCFPropertyListImmutable);
  if (!isTextKeyedDictionary(list.get())) {
    return std::nullopt;
  }
  const std::optional<std::string> version =
      stringFrom(dictionaryValue(static_cast<CFDictionaryRef>(list.get()), "ProductVersion"));
  if (!version) {
    return std::nullopt;
  }
  uint32_t parts[3] = {0, 0, 0};
  std::string_view rest(*version);
  for (uint32_t& part : parts) {
    const size_t dot = rest.find('.');
    const std::optional<uint32_t> number =
        ParseNumber<uint32_t>(proc::trimmed(rest.substr(0, dot)));
    if (!number) {
      if (&part == &parts[0]) {
        return std::nullopt;
      }
      break;
    }
    part = *number;
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  return OSVersion{parts[0], parts[1], parts[2]};
}

bool loadApplicationFramework() { return true; }

std::optional<std::string> timeZoneAbbreviation() {
  ::tzset();
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr || local.tm_zone == nullptr ||
      local.tm_zone[0] == '\0') {
    return std::nullopt;
  }
  return std::string(local.tm_zone);
}

}  // namespace Pelmora::system
