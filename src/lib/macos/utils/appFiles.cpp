#include "macos/utils/appFiles.h"

#include <CoreFoundation/CoreFoundation.h>
#include <sys/stat.h>

#include <string>

#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"

namespace telemetry::macos {

namespace {

constexpr std::string_view kAppSuffix = ".app";

}  // namespace

quelt::expected<quelt::PlatformString, TlmStatus> GetAppPath(std::string_view path) {
  const size_t found = path.find(kAppSuffix);
  if (found == std::string_view::npos) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return quelt::PlatformString(path.substr(0, found + kAppSuffix.size()));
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
  CFRef<CFStringRef> pathText(CreateCFStringFromString(path));
  if (!pathText) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  CFRef<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathText.Get(),
                                                    kCFURLPOSIXPathStyle, false));
  if (!url) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  CFRef<CFReadStreamRef> stream(CFReadStreamCreateWithFile(kCFAllocatorDefault, url.Get()));
  if (!stream || !CFReadStreamOpen(stream.Get())) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  CFRef<CFPropertyListRef> list(CFPropertyListCreateWithStream(
      kCFAllocatorDefault, stream.Get(), 0, kCFPropertyListImmutable, nullptr, nullptr));
  CFReadStreamClose(stream.Get());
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
