// Test helpers for the CoreFoundation side of the Security stand-in.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <Security/SecBase.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::security::testing {

// Owns one CoreFoundation reference.
template <typename T>
struct Owned {
  // Takes over the caller's reference without retaining it, so hand it the result of a Create or
  // Copy call; a borrowed Get result would be released once too often. Copying is deleted because
  // two owners would release the same reference twice.
  explicit Owned(T r = nullptr) : ref(r) {}
  ~Owned() {
    if (ref != nullptr) {
      CFRelease(ref);
    }
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T get() const { return ref; }
  T ref;
};

// The length is passed explicitly, so embedded NUL characters survive. The caller owns the
// returned string.
inline CFStringRef Text(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

inline CFDataRef Data(std::string_view bytes) {
  return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                      static_cast<CFIndex>(bytes.size()));
}

inline std::string Bytes(CFDataRef data) {
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                     static_cast<size_t>(CFDataGetLength(data)));
}

// An immutable dictionary of CF objects.
inline CFDictionaryRef Dictionary(std::initializer_list<std::pair<CFTypeRef, CFTypeRef>> pairs) {
  // CFDictionaryCreate takes two parallel arrays, so a key and its value must share an index.
  std::vector<const void*> keys;
  std::vector<const void*> values;
  for (const auto& [key, value] : pairs) {
    keys.push_back(key);
    values.push_back(value);
  }
  // These callbacks retain keys and values, so callers still release their own references.
  return CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(),
                            static_cast<CFIndex>(keys.size()), &kCFTypeDictionaryKeyCallBacks,
                            &kCFTypeDictionaryValueCallBacks);
}

// The OSStatus carried by an error the call returned (and releases it).
inline OSStatus StatusOf(CFErrorRef error) {
  // Null means the call reported no error. Otherwise the reference is consumed here, so it must
  // not also sit in an Owned.
  if (error == nullptr) {
    return errSecSuccess;
  }
  EXPECT_TRUE(CFEqual(CFErrorGetDomain(error), kCFErrorDomainOSStatus));
  OSStatus status = static_cast<OSStatus>(CFErrorGetCode(error));
  CFRelease(error);
  return status;
}

}  // namespace platform::security::testing
