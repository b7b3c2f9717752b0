#include "macos/utils/cfStringUtils.h"

#include <cstring>
#include <vector>

namespace telemetry::macos {

quelt::PlatformString GetStringFromCFString(CFStringRef string) {
  if (string == nullptr) {
    return {};
  }
  const CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  if (size <= 0) {
    return {};
  }
  std::vector<char> buffer(static_cast<size_t>(size));
  if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) {
    return {};
  }
  return quelt::PlatformString(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

CFStringRef CreateCFStringFromString(std::string_view text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

void StringToUpper(quelt::PlatformString& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
}

}  // namespace telemetry::macos
