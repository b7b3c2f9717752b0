// Helpers shared by the stand-in's tests.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <utility>

namespace cftest {

// Owns one reference, released on destruction.
template <class T>
class Owned {
 public:
  Owned() = default;
  // Takes over the caller's reference without retaining it, so pass the result of a Create or Copy
  // call.
  explicit Owned(T ref) : m_ref(ref) {}
  // The source becomes null, so its destructor releases nothing.
  Owned(Owned&& other) noexcept : m_ref(std::exchange(other.m_ref, nullptr)) {}
  // The old reference moves into other and is released when other is destroyed.
  Owned& operator=(Owned&& other) noexcept {
    std::swap(m_ref, other.m_ref);
    return *this;
  }
  ~Owned() {
    if (m_ref != nullptr) {
      CFRelease(m_ref);
    }
  }
  T get() const { return m_ref; }
  // Use on an empty Owned: a write through this pointer replaces m_ref without releasing it.
  T* out() { return &m_ref; }
  explicit operator bool() const { return m_ref != nullptr; }

 private:
  T m_ref = nullptr;
};

// Passes the size explicitly, so embedded NULs are kept; malformed UTF-8 gives an empty Owned.
inline Owned<CFStringRef> Str(const std::string& text) {
  return Owned<CFStringRef>(
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

inline std::string Text(CFStringRef s) {
  const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
  return p != nullptr ? std::string(p) : std::string();
}

// Passing the parameter's address is enough, as CFNumberCreate reads the value before it returns.
inline Owned<CFNumberRef> Int(int64_t value) {
  return Owned<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
}

inline Owned<CFNumberRef> Real(double value) {
  return Owned<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value));
}

inline Owned<CFDataRef> Bytes(const std::string& bytes) {
  return Owned<CFDataRef>(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                       static_cast<CFIndex>(bytes.size())));
}

// The CFType callbacks retain what is added, so the caller's Owned may go out of scope afterwards.
inline Owned<CFMutableDictionaryRef> NewDictionary() {
  return Owned<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

inline Owned<CFMutableArrayRef> NewArray() {
  return Owned<CFMutableArrayRef>(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
}

}  // namespace cftest
