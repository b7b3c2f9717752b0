// The runtime behind every CoreFoundation object of the stand-in.
//
// Every object is a C++ object derived from cf::Object, whose address is the CFTypeRef handed
// out (cf::Object is the first, primary base of every concrete type). The concrete types are
// the structs that the public headers declare opaquely (__CFString, __CFArray, ...), each with a
// static kTypeID. Functions reach them through Cast, which aborts on a null object or one of
// another type, as the platform does.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace cf {

// Type ids, one per concrete type (the values carry no meaning beyond being distinct).
enum : CFTypeID {
  kStringTypeID = 7,
  kNumberTypeID,
  kBooleanTypeID,
  kDataTypeID,
  kDateTypeID,
  kArrayTypeID,
  kDictionaryTypeID,
  kErrorTypeID,
  kURLTypeID,
  kReadStreamTypeID,
  kLocaleTypeID,
  kTimeZoneTypeID,
  kDateFormatterTypeID,
  kRunLoopTypeID,
  kRunLoopSourceTypeID,
  kRunLoopTimerTypeID,
  kFileDescriptorTypeID,
  kUUIDTypeID,
  kNotificationCenterTypeID,
};

// Reports a programming error (in the caller's use of the API) and aborts.
[[noreturn]] void Fatal(const char* function, const char* what) noexcept;

class Object {
 public:
  explicit Object(CFTypeID type) noexcept : m_type(type) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  CFTypeID TypeID() const noexcept { return m_type; }

  void Retain() const noexcept;
  // Frees the object when this drops the last reference.
  void Release() const noexcept;
  // Takes a reference unless the count has already dropped to zero (the object is being freed):
  // for holders of a pointer that does not own a reference.
  bool TryRetain() const noexcept;
  CFIndex RetainCount() const noexcept;

  // Marks an object that is never freed; only before it is handed out.
  void MakeConstant() noexcept { m_constant = true; }

  // Called only with an object of the same type id.
  virtual bool Equals(const Object& other) const noexcept { return this == &other; }
  virtual CFHashCode Hash() const noexcept;

 private:
  mutable std::atomic<CFIndex> m_refs{1};
  const CFTypeID m_type;
  bool m_constant = false;
};

inline const Object* ObjectOf(CFTypeRef ref) noexcept {
  return static_cast<const Object*>(ref);
}

template <class T>
const T* Cast(CFTypeRef ref, const char* function) noexcept {
  if (ref == nullptr) {
    Fatal(function, "null object");
  }
  const Object* object = ObjectOf(ref);
  if (object->TypeID() != T::kTypeID) {
    Fatal(function, "object of another type");
  }
  return static_cast<const T*>(object);
}

template <class T>
T* MutableCast(CFTypeRef ref, const char* function) noexcept {
  return const_cast<T*>(Cast<T>(ref, function));
}

template <class T>
bool Is(CFTypeRef ref) noexcept {
  return ref != nullptr && ObjectOf(ref)->TypeID() == T::kTypeID;
}

// Hash of a byte string (FNV-1a), shared by the types that hash their contents.
CFHashCode HashBytes(const void* bytes, size_t length) noexcept;

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF); utf16Length then receives their length in UTF-16 code units.
bool ValidUtf8(std::string_view text, CFIndex* utf16Length) noexcept;

}  // namespace cf

struct __CFString final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kStringTypeID;
  __CFString(std::string utf8, CFIndex utf16Length)
      : Object(kTypeID), m_utf8(std::move(utf8)), m_utf16Length(utf16Length) {}

  bool Equals(const Object& other) const noexcept override {
    return m_utf8 == static_cast<const __CFString&>(other).m_utf8;
  }
  CFHashCode Hash() const noexcept override { return cf::HashBytes(m_utf8.data(), m_utf8.size()); }

  const std::string m_utf8;
  const CFIndex m_utf16Length;
};

namespace cf {
// A new string of valid UTF-8, or NULL.
CFStringRef MakeString(std::string utf8);
// The text of a string object (which must be one).
inline const std::string& Text(CFStringRef string, const char* function) {
  return Cast<__CFString>(string, function)->m_utf8;
}
// A new error of kCFErrorDomainCocoa with that code and description.
struct __CFError* MakeError(CFIndex code, std::string description);
// The same in `domain`, whose reference the error takes over.
struct __CFError* MakeError(CFStringRef domain, CFIndex code, std::string description);
}  // namespace cf
