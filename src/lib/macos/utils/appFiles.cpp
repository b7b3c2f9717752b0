#include "macos/utils/appFiles.h"

#include <CoreFoundation/CoreFoundation.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/userFiles.h"
#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"

namespace telemetry::macos {

quelt::expected<quelt::PlatformString, TlmStatus> GetAppPath(std::string_view path) {
  const std::optional<std::string_view> bundle = quelt::BundlePathOf(path);
  if (!bundle) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return quelt::PlatformString(*bundle);
}

quelt::expected<PlistAttributes, TlmStatus> GetAppAttributes(const PlistKeys& keys,
                                                             std::string_view path) {
  const auto app = GetAppPath(path);
  if (!app) {
    return quelt::unexpected(app.error());
  }
  return GetPlistAttributes(keys, *app + "/Contents/Info.plist");
}

quelt::expected<PlistAttributes, TlmStatus> GetPlistAttributes(const PlistKeys& keys,
                                                               std::string_view path) {
  // The file may be anyone's (a bundle in /tmp): read without following a link, blocking on a
  // FIFO or reading more than a bound.
  const std::optional<std::string> bytes = quelt::ReadRegularFile(std::string(path));
  if (!bytes) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  CFRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                     reinterpret_cast<const UInt8*>(bytes->data()),
                                     static_cast<CFIndex>(bytes->size())));
  if (!data) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  CFRef<CFPropertyListRef> list(CFPropertyListCreateWithData(
      kCFAllocatorDefault, data.Get(), kCFPropertyListImmutable, nullptr, nullptr));
  if (!list || CFGetTypeID(list.Get()) != CFDictionaryGetTypeID()) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  const auto dictionary = static_cast<CFDictionaryRef>(list.Get());
  PlistAttributes attributes;
  for (const quelt::PlatformString& key : keys) {
    CFRef<CFStringRef> keyText(CreateCFStringFromString(key));
    if (!keyText) {
      continue;
    }
    const void* value = CFDictionaryGetValue(dictionary, keyText.Get());
    if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) {
      attributes.emplace(key, GetStringFromCFString(static_cast<CFStringRef>(value)));
    }
  }
  return attributes;
}

quelt::expected<quelt::PlatformString, TlmStatus> GetResourceContentModificationDate(
    std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  // The text shows whole seconds.
  const CFAbsoluteTime when = static_cast<double>(st.st_mtime) - kCFAbsoluteTimeIntervalSince1970;
  CFRef<CFDateRef> date(CFDateCreate(kCFAllocatorDefault, when));
  CFRef<CFStringRef> description(CFCopyDescription(date.Get()));
  return GetStringFromCFString(description.Get());
}

}  // namespace telemetry::macos
