/*
 * Implements numbers, booleans, byte data, dates and errors as objects behind the C interface.
 * Numbers are widened to int64_t or double on creation, and CFNumberGetValue narrows them again
 * through IntFromInt and IntFromDouble, which also report whether the value survived exactly.
 * Equality and hashing build on the same exact conversions, so integer 3 and float 3.0 are equal
 * and hash alike. An error owns one reference to its domain and one to its description, and
 * releases both when destroyed.
 */
#include "values.h"

#include <CoreFoundation/CFString.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace {

// The canonical storage type for a creation type; 0 for an unknown one.
CFNumberType StorageType(CFNumberType type) {
  // Aliases collapse to one fixed-width type, so a number created as kCFNumberIntType is stored as
  // kCFNumberSInt32Type.
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return kCFNumberFloat64Type;
    default:
      return 0;
  }
}

// Copying bytes means the caller's pointer needs no particular alignment. Exactly sizeof(T) bytes
// are read, so T must match the type constant the caller passed.
template <class T>
T Load(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <class T>
void Store(void* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// An integer of type T from an integer; false (and the value clamped) when it does not fit.
template <class T>
bool IntFromInt(int64_t value, T* out) {
  // The limits are widened to int64_t, so the comparison loses nothing. For int8_t, 300 gives 127
  // and -200 gives -128, both with false.
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min())) {
    *out = std::numeric_limits<T>::min();
    return false;
  }
  if (value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    *out = std::numeric_limits<T>::max();
    return false;
  }
  *out = static_cast<T>(value);
  return true;
}

// An integer of type T from a float, truncating; false when a fraction is dropped or the value
// is out of range (clamped; NaN gives 0).
template <class T>
bool IntFromDouble(double value, T* out) {
  // Must come first: NaN fails both range comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) {
    *out = 0;
    return false;
  }
  // Both bounds are powers of two (or one less), so comparing in double is exact at the edge.
  constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
  // Taken from the minimum because the maximum may not exist as a double: for int64_t, 2^63 - 1
  // would round up to 2^63. This needs a signed T; int8_t gives the bounds -128 and 128.
  constexpr double kHigh = -kLow;  // max + 1
  if (value < kLow) {
    *out = std::numeric_limits<T>::min();
    return false;
  }
  // The bound itself is already too large, hence >=: 128.0 as int8_t is clamped to 127.
  if (value >= kHigh) {
    *out = std::numeric_limits<T>::max();
    return false;
  }
  *out = static_cast<T>(value);
  // Converting back reveals a dropped fraction: 2.5 is stored as 2, and 2.0 differs from 2.5.
  return static_cast<double>(*out) == value;
}

// Compares an integer with a float exactly.
bool IntEqualsDouble(int64_t i, double d) {
  // Keeps d within [-2^63, 2^63), where the casts below are defined.
  if (std::isnan(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return false;
  }
  // The final comparison is made between integers. Converting i to double instead would round 2^53
  // + 1 to 2^53 and make it equal to the wrong float.
  return static_cast<double>(static_cast<int64_t>(d)) == d && static_cast<int64_t>(d) == i;
}

}  // namespace

// Storage width plays no part: an 8-bit 5 equals a 64-bit 5. NaN is unequal even to itself. The
// cast is unchecked, so other must be a __CFNumber.
bool __CFNumber::Equals(const Object& other) const noexcept {
  const auto& o = static_cast<const __CFNumber&>(other);
  if (m_float && o.m_float) {
    return m_double == o.m_double;
  }
  if (!m_float && !o.m_float) {
    return m_int == o.m_int;
  }
  return m_float ? IntEqualsDouble(o.m_int, m_double) : IntEqualsDouble(m_int, o.m_double);
}

CFHashCode __CFNumber::Hash() const noexcept {
  // Equal values hash alike across integer and float storage: integral floats hash as integers.
  if (!m_float) {
    return static_cast<CFHashCode>(m_int);
  }
  int64_t asInt = 0;
  // Also covers -0.0, which equals 0.0 but has different bytes: both hash as integer 0.
  if (IntFromDouble(m_double, &asInt)) {
    return static_cast<CFHashCode>(asInt);
  }
  // Fractions, NaN and values outside int64_t end up here. No stored integer can equal them, so
  // hashing their bytes keeps equal numbers on equal hashes.
  double d = m_double;
  return cf::HashBytes(&d, sizeof d);
}

// Gives back the two references the error was built with, so neither may be null or merely
// borrowed.
__CFError::~__CFError() {
  CFRelease(m_domain);
  CFRelease(m_description);
}

namespace cf {

// Takes over the caller's reference to domain; a caller that wants to keep its own must retain
// first.
__CFError* MakeError(CFStringRef domain, CFIndex code, std::string description) {
  CFStringRef text = MakeString(std::move(description));
  // Malformed UTF-8 in the description falls back to a fixed ASCII text, so the error still has a
  // description to release and hand out.
  if (text == nullptr) {
    text = MakeString("invalid error description");
  }
  return new __CFError(domain, code, text);
}

__CFError* MakeError(CFIndex code, std::string description) {
  // The retain supplies the reference that the new error will release.
  return MakeError(static_cast<CFStringRef>(CFRetain(kCFErrorDomainCocoa)), code,
                   std::move(description));
}

}  // namespace cf

extern "C" {

// Numbers.

CFTypeID CFNumberGetTypeID(void) {
  return cf::kNumberTypeID;
}

// Each case reads the C type its constant names, then widens it to int64_t or double. An unknown
// type gives null.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
  if (valuePtr == nullptr) {
    cf::Fatal(__func__, "null value");
  }
  const CFNumberType storage = StorageType(type);
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return new __CFNumber(storage, int64_t{Load<int8_t>(valuePtr)});
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return new __CFNumber(storage, int64_t{Load<int16_t>(valuePtr)});
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return new __CFNumber(storage, int64_t{Load<int32_t>(valuePtr)});
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
      return new __CFNumber(storage, int64_t{Load<int64_t>(valuePtr)});
    case kCFNumberLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return new __CFNumber(storage, int64_t{Load<long>(valuePtr)});
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return new __CFNumber(storage, double{Load<float>(valuePtr)});
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return new __CFNumber(storage, Load<double>(valuePtr));
    default:
      return nullptr;
  }
}

CFNumberType CFNumberGetType(CFNumberRef number) {
  return cf::Cast<__CFNumber>(number, __func__)->m_type;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  return cf::Cast<__CFNumber>(number, __func__)->m_float;
}

// For a known type a value is stored even when the result is false: 300 read as an 8-bit integer
// stores 127 and returns false. An unknown type stores nothing.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
  const __CFNumber* n = cf::Cast<__CFNumber>(number, __func__);
  if (valuePtr == nullptr) {
    cf::Fatal(__func__, "null value");
  }
  // The argument serves only to carry the target type; its value is not used.
  auto integer = [&](auto zero) -> bool {
    decltype(zero) out{};
    bool exact = n->m_float ? IntFromDouble(n->m_double, &out) : IntFromInt(n->m_int, &out);
    Store(valuePtr, out);
    return exact;
  };
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return integer(int8_t{});
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return integer(int16_t{});
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return integer(int32_t{});
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
      return integer(int64_t{});
    case kCFNumberLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return integer(long{});
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: {
      double d = n->m_float ? n->m_double : static_cast<double>(n->m_int);
      float f = static_cast<float>(d);
      Store(valuePtr, f);
      // Two roundings are possible. 2^24 + 1 fits a double but not a float, so the first test
      // fails. 2^53 + 1 is already rounded to 2^53 in d, which a float holds exactly, so only the
      // second test catches it.
      return static_cast<double>(f) == d && (n->m_float || IntEqualsDouble(n->m_int, d));
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType: {
      if (n->m_float) {
        Store(valuePtr, n->m_double);
        return true;
      }
      double d = static_cast<double>(n->m_int);
      Store(valuePtr, d);
      return IntEqualsDouble(n->m_int, d);
    }
    default:
      return false;
  }
}

// Booleans. The two objects are made once and never freed.

const CFBooleanRef kCFBooleanTrue = [] {
  auto* b = new __CFBoolean(true);
  b->MakeConstant();
  return b;
}();
const CFBooleanRef kCFBooleanFalse = [] {
  auto* b = new __CFBoolean(false);
  b->MakeConstant();
  return b;
}();

CFTypeID CFBooleanGetTypeID(void) {
  return cf::kBooleanTypeID;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  return cf::Cast<__CFBoolean>(boolean, __func__)->m_value;
}

// Data.

CFTypeID CFDataGetTypeID(void) {
  return cf::kDataTypeID;
}

// The bytes are copied, so the caller may free its buffer afterwards. A null pointer is accepted
// with length 0.
CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  if (length < 0) {
    return nullptr;
  }
  if (bytes == nullptr && length > 0) {
    cf::Fatal(__func__, "null bytes");
  }
  return new __CFData(length == 0 ? std::vector<UInt8>{}
                                  : std::vector<UInt8>(bytes, bytes + length));
}

CFIndex CFDataGetLength(CFDataRef data) {
  return static_cast<CFIndex>(cf::Cast<__CFData>(data, __func__)->m_bytes.size());
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
  static const UInt8 kEmpty[1] = {0};
  const auto& bytes = cf::Cast<__CFData>(data, __func__)->m_bytes;
  // An empty vector may return null from data(), so empty data yields a non-null placeholder
  // pointer instead.
  return bytes.empty() ? kEmpty : bytes.data();
}

void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer) {
  const auto& bytes = cf::Cast<__CFData>(data, __func__)->m_bytes;
  // The location is checked first so that the subtraction cannot wrap, and subtracting avoids an
  // overflowing location + length. With 10 bytes, location 8 and length 3 fail because 3 > 2;
  // location 10 with length 0 passes.
  if (range.location < 0 || range.length < 0 ||
      static_cast<size_t>(range.location) > bytes.size() ||
      static_cast<size_t>(range.length) > bytes.size() - static_cast<size_t>(range.location)) {
    cf::Fatal(__func__, "range out of bounds");
  }
  if (range.length > 0) {
    std::memcpy(buffer, bytes.data() + range.location, static_cast<size_t>(range.length));
  }
}

// Dates.

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Shifts whole seconds from the Unix epoch to the CFAbsoluteTime epoch before adding the
  // fraction, so the fraction joins a smaller number and loses less precision.
  return static_cast<double>(now.tv_sec) - kCFAbsoluteTimeIntervalSince1970 +
         static_cast<double>(now.tv_nsec) / 1e9;
}

CFTypeID CFDateGetTypeID(void) {
  return cf::kDateTypeID;
}

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) {
  return new __CFDate(at);
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date) {
  return cf::Cast<__CFDate>(date, __func__)->m_at;
}

// Errors.

const CFErrorDomain kCFErrorDomainCocoa = CFSTR("NSCocoaErrorDomain");
const CFErrorDomain kCFErrorDomainOSStatus = CFSTR("NSOSStatusErrorDomain");

CFTypeID CFErrorGetTypeID(void) {
  return cf::kErrorTypeID;
}

CFErrorRef CFErrorCreate(CFAllocatorRef, CFErrorDomain domain, CFIndex code, CFDictionaryRef) {
  const std::string& name = cf::Text(domain, __func__);
  // MakeError consumes one reference to the domain, and this retain leaves the caller's own
  // intact.
  CFRetain(domain);
  return cf::MakeError(
      domain, code,
      "The operation couldn't be completed. (" + name + " error " + std::to_string(code) + ".)");
}

// The result is borrowed from the error; a caller that needs it for longer must retain it.
CFErrorDomain CFErrorGetDomain(CFErrorRef error) {
  return cf::Cast<__CFError>(error, __func__)->m_domain;
}

CFIndex CFErrorGetCode(CFErrorRef error) {
  return cf::Cast<__CFError>(error, __func__)->m_code;
}

CFStringRef CFErrorCopyDescription(CFErrorRef error) {
  CFStringRef text = cf::Cast<__CFError>(error, __func__)->m_description;
  // The caller receives its own reference and must release it, unlike with CFErrorGetDomain.
  CFRetain(text);
  return text;
}

}  // extern "C"
