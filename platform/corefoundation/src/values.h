// Concrete types of the scalar values, shared with the property-list code.
#pragma once

#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDate.h>
#include <CoreFoundation/CFError.h>
#include <CoreFoundation/CFNumber.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "object.h"

// Holds the payloads of numbers, booleans, data, dates and errors, each a cf::Object that passes
// its type ID to the base when built. The fields are const, so a value cannot change after
// construction. The Equals bodies here cast the other object unchecked, so callers must already
// know that both have the same type, and Hash must agree with Equals.
struct __CFNumber final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kNumberTypeID;
  // type is the canonical storage type (kCFNumberSInt8Type ... kCFNumberFloat64Type).
  __CFNumber(CFNumberType type, int64_t value) : Object(kTypeID), m_type(type), m_int(value) {}
  __CFNumber(CFNumberType type, double value)
      : Object(kTypeID), m_type(type), m_float(true), m_double(value) {}

  bool Equals(const Object& other) const noexcept override;
  CFHashCode Hash() const noexcept override;

  const CFNumberType m_type;
  // Tells which of m_int and m_double holds the value; the other stays 0.
  const bool m_float = false;
  const int64_t m_int = 0;
  const double m_double = 0;
};

struct __CFBoolean final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kBooleanTypeID;
  explicit __CFBoolean(bool value) : Object(kTypeID), m_value(value) {}
  CFHashCode Hash() const noexcept override { return m_value ? 1 : 0; }
  const bool m_value;
};

struct __CFData final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kDataTypeID;
  explicit __CFData(std::vector<UInt8> bytes) : Object(kTypeID), m_bytes(std::move(bytes)) {}

  bool Equals(const Object& other) const noexcept override {
    return m_bytes == static_cast<const __CFData&>(other).m_bytes;
  }
  // A 200-byte block hashes its first 80 bytes and mixes in 200, so two such blocks differing only
  // at byte 100 collide and Equals has to tell them apart.
  CFHashCode Hash() const noexcept override {
    // The first bytes are enough to spread blocks; equal blocks still hash alike.
    return cf::HashBytes(m_bytes.data(), std::min<size_t>(m_bytes.size(), 80)) ^ m_bytes.size();
  }

  const std::vector<UInt8> m_bytes;
};

struct __CFDate final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kDateTypeID;
  explicit __CFDate(CFAbsoluteTime at) : Object(kTypeID), m_at(at) {}

  bool Equals(const Object& other) const noexcept override {
    return m_at == static_cast<const __CFDate&>(other).m_at;
  }
  // Hashes the raw bytes of the double, where the two zeros differ in the sign bit although Equals
  // calls them equal.
  CFHashCode Hash() const noexcept override {
    double at = m_at == 0 ? 0 : m_at;  // -0 and +0 are one date
    return cf::HashBytes(&at, sizeof at);
  }

  const CFAbsoluteTime m_at;
};

struct __CFError final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kErrorTypeID;
  // Stores both strings without retaining them, so the caller hands over a reference to each.
  __CFError(CFStringRef domain, CFIndex code, CFStringRef description)
      : Object(kTypeID), m_domain(domain), m_code(code), m_description(description) {}
  ~__CFError() override;

  const CFStringRef m_domain;  // owned
  const CFIndex m_code;
  const CFStringRef m_description;  // owned
};
