// The OS name and version from the system version property list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "base/fixedPath.h"
#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"
#include "systemInfo/macos/sysUtils.h"
#include "systemInfo/macos/systemInfoProviders.h"

namespace telemetry::macos {

namespace {

// The file is a few hundred bytes; anything far larger is not the system's.
constexpr off_t kMaxVersionFileSize = 1 << 20;

std::optional<std::string> ReadVersionFile() {
  const std::string path = quelt::FixedPath(kSystemVersionPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> content;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxVersionFileSize) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    content = std::move(bytes);
  }
  ::close(fd);
  return content;
}

}  // namespace

OSInfo GetOSInfo() {
  OSInfo info;
  const auto bytes = ReadVersionFile();
  if (!bytes || bytes->empty()) {
    return info;
  }
  CFRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                     reinterpret_cast<const UInt8*>(bytes->data()),
                                     static_cast<CFIndex>(bytes->size())));
  if (!data) {
    return info;
  }
  CFRef<CFPropertyListRef> list(CFPropertyListCreateWithData(
      kCFAllocatorDefault, data.Get(), kCFPropertyListMutableContainersAndLeaves, nullptr,
      nullptr));
  if (!list || CFGetTypeID(list.Get()) != CFDictionaryGetTypeID()) {
    return info;
  }
  const auto dictionary = static_cast<CFDictionaryRef>(list.Get());
  auto text = [dictionary](CFStringRef key) -> std::optional<quelt::PlatformString> {
    const void* value = CFDictionaryGetValue(dictionary, key);
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
      return std::nullopt;
    }
    return GetStringFromCFString(static_cast<CFStringRef>(value));
  };
  if (auto name = text(CFSTR("ProductName"))) {
    info.name = std::move(*name);
  }
  if (auto version = text(CFSTR("ProductVersion"))) {
    info.version = std::move(*version);
    const std::string_view whole(info.version);
    const size_t firstDot = whole.find('.');
    info.major = quelt::PlatformString(whole.substr(0, firstDot));
    if (firstDot != std::string_view::npos) {
      const std::string_view rest = whole.substr(firstDot + 1);
      info.minor = quelt::PlatformString(rest.substr(0, rest.find('.')));
    }
  }
  return info;
}

uint32_t ParseVersionNumber(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) {
    return 0;
  }
  return value;
}

OSVersion SysUtils::ParseOSVersion(std::string_view version) {
  OSVersion result;
  uint32_t* parts[] = {&result.major, &result.minor, &result.patch};
  for (uint32_t* part : parts) {
    const size_t dot = version.find('.');
    *part = ParseVersionNumber(version.substr(0, dot));
    if (dot == std::string_view::npos) {
      break;
    }
    version.remove_prefix(dot + 1);
  }
  return result;
}

OSVersion SysUtils::GetOSVersion() { return ParseOSVersion(GetOSInfo().version); }

}  // namespace telemetry::macos
