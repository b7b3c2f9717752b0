// Typed configuration values.
//
// A Value holds one of twelve alternatives (ValueType; the numbers are relied
// on by conversions and by the option storage) and a weak reference to the
// storage it came from. The source never keeps the storage alive: once the
// storage is gone, GetSourceName() reads "<unknown>". Equality compares the
// payload only (Key payloads case-insensitively, everything else exactly);
// the source never takes part.
//
// The To... conversions never change the value and never throw; they report
// failure in their result: Error::InvalidValueConversion, or for number text
// the generic EINVAL (no digit) and ERANGE (does not fit). The conversion
// rules are the system's own and some are odd on purpose:
//   - integer to integer wraps to the target width without a range check;
//   - integer text skips leading white space and one '+', reads base 16 after
//     "0x" (so "0x-1F" gives -31) and ignores whatever follows the digits;
//   - boolean text is exactly true/yes/1 or false/no/0, ignoring case only;
//   - floating point to integer truncates toward zero; NaN gives 0 and values
//     beyond the target's range saturate (never undefined behaviour);
//   - text is never converted to a key.
//
// Values have no locks: a value may be read from several threads at once as
// long as nobody modifies it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "config/key.h"

namespace quelt::config {

class Storage;
class Value;

enum class ValueType : std::uint32_t {
  None = 0,
  Bool = 1,
  Int32 = 2,
  Int64 = 3,
  Uint32 = 4,
  Uint64 = 5,
  Float = 6,
  Double = 7,
  Key = 8,
  String = 9,
  Binary = 10,
  Array = 11,
};

using Binary = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

class Value {
 public:
  // The payload; the alternative's index is its ValueType.
  using Payload = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint32_t,
                               std::uint64_t, float, double, Key, PlatformString, Binary, Array>;

  Value() = default;
  Value(bool v) : m_payload(v) {}
  // Any other integer type: the alternative of its width and signedness
  // (narrower types widen to 32 bits).
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v) : m_payload(Widen(v)) {}
  Value(float v) : m_payload(v) {}
  Value(double v) : m_payload(v) {}
  Value(Key v) : m_payload(std::move(v)) {}
  Value(PlatformString v) : m_payload(std::move(v)) {}
  Value(const char* v) : m_payload(PlatformString(v)) {}
  Value(Binary v) : m_payload(std::move(v)) {}
  Value(Array v) : m_payload(std::move(v)) {}

  Value(Payload payload, std::weak_ptr<Storage> source)
      : m_payload(std::move(payload)), m_source(std::move(source)) {}

  ValueType GetType() const noexcept { return static_cast<ValueType>(m_payload.index()); }
  bool IsNone() const noexcept { return GetType() == ValueType::None; }
  const Payload& GetPayload() const noexcept { return m_payload; }

  // The payload as T when it holds that alternative, else null.
  template <typename T>
  const T* GetIf() const noexcept {
    return std::get_if<T>(&m_payload);
  }

  const std::weak_ptr<Storage>& GetSource() const noexcept { return m_source; }
  void SetSource(std::weak_ptr<Storage> source) { m_source = std::move(source); }

  // The name of the source storage while it exists, else "<unknown>".
  PlatformString GetSourceName() const;

  expected<bool, std::error_code> ToBool() const;
  expected<std::int32_t, std::error_code> ToInt32() const;
  expected<std::int64_t, std::error_code> ToInt64() const;
  expected<std::uint32_t, std::error_code> ToUint32() const;
  expected<std::uint64_t, std::error_code> ToUint64() const;
  expected<float, std::error_code> ToFloat() const;
  expected<double, std::error_code> ToDouble() const;
  expected<Key, std::error_code> ToKey() const;
  expected<PlatformString, std::error_code> ToString() const;
  expected<Binary, std::error_code> ToBinary() const;
  expected<Array, std::error_code> ToArray() const;

  // A new value of alternative `type` with this value's source, made by the
  // matching conversion. A type outside 0..11 is a programming error and
  // throws std::logic_error.
  expected<Value, std::error_code> ToValue(ValueType type) const;

  // Display text: texts and keys in double quotes, bytes as lower-case hex,
  // lists as "[a, b]".
  PlatformString AsText() const;

  friend bool operator==(const Value& a, const Value& b) { return a.m_payload == b.m_payload; }

 private:
  template <typename T>
  static auto Widen(T v) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) <= 4) {
        return static_cast<std::int32_t>(v);
      } else {
        return static_cast<std::int64_t>(v);
      }
    } else {
      if constexpr (sizeof(T) <= 4) {
        return static_cast<std::uint32_t>(v);
      } else {
        return static_cast<std::uint64_t>(v);
      }
    }
  }

  Payload m_payload;
  std::weak_ptr<Storage> m_source;
};

}  // namespace quelt::config

// A value is written as its display text; width, fill and alignment work as
// for text. fmt::join over a list of values writes each display text.
template <>
struct fmt::formatter<quelt::config::Value> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const quelt::config::Value& value, FormatContext& ctx) const {
    const std::string text = value.AsText();
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data(), text.size()),
                                                    ctx);
  }
};
