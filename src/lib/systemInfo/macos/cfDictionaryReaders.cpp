#include <cstring>

#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"
#include "systemInfo/macos/systemInfoProviders.h"

namespace telemetry::macos {

namespace {

const void* ValueOfType(CFDictionaryRef dictionary, CFStringRef key, CFTypeID type) {
  if (dictionary == nullptr || key == nullptr) {
    return nullptr;
  }
  const void* value = CFDictionaryGetValue(dictionary, key);
  return value != nullptr && CFGetTypeID(value) == type ? value : nullptr;
}

}  // namespace

quelt::PlatformString GetStringFromCFDictionary(CFDictionaryRef dictionary, CFStringRef key) {
  const void* value = ValueOfType(dictionary, key, CFStringGetTypeID());
  return value != nullptr ? GetStringFromCFString(static_cast<CFStringRef>(value))
                          : quelt::PlatformString();
}

quelt::PlatformString GetStringWithDataFromCFDictionary(CFDictionaryRef dictionary,
                                                        CFStringRef key) {
  const void* value = ValueOfType(dictionary, key, CFDataGetTypeID());
  if (value == nullptr) {
    return {};
  }
  const auto data = static_cast<CFDataRef>(value);
  const char* bytes = reinterpret_cast<const char*>(CFDataGetBytePtr(data));
  const size_t length = strnlen(bytes, static_cast<size_t>(CFDataGetLength(data)));
  CFRef<CFStringRef> text(CreateCFStringFromString(std::string_view(bytes, length)));
  return text ? GetStringFromCFString(text.Get()) : quelt::PlatformString();
}

int64_t GetInt64FromCFDictionary(CFDictionaryRef dictionary, CFStringRef key) {
  const void* value = ValueOfType(dictionary, key, CFNumberGetTypeID());
  int64_t number = 0;
  if (value != nullptr) {
    // A value that does not fit is clamped, as the platform converts it.
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number);
  }
  return number;
}

bool GetBoolFromCFDictionary(CFDictionaryRef dictionary, CFStringRef key) {
  const void* value = ValueOfType(dictionary, key, CFBooleanGetTypeID());
  return value != nullptr && CFBooleanGetValue(static_cast<CFBooleanRef>(value));
}

}  // namespace telemetry::macos
