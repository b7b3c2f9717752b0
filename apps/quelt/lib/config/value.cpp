#include "config/value.h"

#include <fast_float/fast_float.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "config/error.h"
#include "config/storage.h"

namespace quelt::config {
namespace {

unexpected<std::error_code> Fail(Error error) {
  return unexpected<std::error_code>(error);
}

unexpected<std::error_code> Fail(std::errc error) {
  return unexpected<std::error_code>(std::make_error_code(error));
}

// Blank, tab, line feed, vertical tab, form feed, carriage return. Bytes of
// 128 and above are never white space, whatever the locale says.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c, unsigned base) {
  int digit = -1;
  if (c >= '0' && c <= '9') {
    digit = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    digit = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    digit = c - 'A' + 10;
  }
  return digit >= 0 && static_cast<unsigned>(digit) < base ? digit : -1;
}

// Skips leading white space and at most one '+'.
std::size_t SkipLead(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) {
    ++i;
  }
  if (i < text.size() && text[i] == '+') {
    ++i;
  }
  return i;
}

bool HasHexPrefix(std::string_view text, std::size_t i) {
  return text.size() - i >= 3 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
}

// Integer text: white space, one '+', "0x" for base 16, then (signed targets
// only) a '-' right before the digits; the longest run of digits is read and
// the rest ignored.
template <typename T>
expected<T, std::error_code> ParseInteger(std::string_view text) {
  using Unsigned = std::make_unsigned_t<T>;
  std::size_t i = SkipLead(text);
  unsigned base = 10;
  if (HasHexPrefix(text, i)) {
    base = 16;
    i += 2;
  }
  bool negative = false;
  if constexpr (std::is_signed_v<T>) {
    if (i < text.size() && text[i] == '-') {
      negative = true;
      ++i;
    }
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  std::size_t digits = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    if (digit < 0) {
      break;
    }
    ++digits;
    if (!overflow) {
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
        overflow = true;
      } else {
        magnitude = magnitude * base + static_cast<unsigned>(digit);
      }
    }
  }
  if (digits == 0) {
    return Fail(std::errc::invalid_argument);
  }
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1u : 0u);
  if (overflow || magnitude > limit) {
    return Fail(std::errc::result_out_of_range);
  }
  const Unsigned bits = static_cast<Unsigned>(magnitude);
  return static_cast<T>(negative ? static_cast<Unsigned>(Unsigned{0} - bits) : bits);
}

// Floating-point text: white space, one '+', then fixed or scientific
// notation (or the infinity and not-a-number forms); hexadecimal is refused.
template <typename T>
expected<T, std::error_code> ParseFloating(std::string_view text) {
  const std::size_t i = SkipLead(text);
  if (HasHexPrefix(text, i)) {
    return Fail(Error::InvalidValueConversion);
  }
  T value{};
  const auto result = fast_float::from_chars(text.data() + i, text.data() + text.size(), value,
                                             fast_float::chars_format::general);
  if (result.ec == std::errc::invalid_argument) {
    return Fail(std::errc::invalid_argument);
  }
  // A magnitude beyond the range reads as infinity (or zero) without an error.
  return value;
}

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

expected<bool, std::error_code> ParseBool(std::string_view text) {
  for (std::string_view yes : {"true", "yes", "1"}) {
    if (EqualsAsciiNoCase(text, yes)) {
      return true;
    }
  }
  for (std::string_view no : {"false", "no", "0"}) {
    if (EqualsAsciiNoCase(text, no)) {
      return false;
    }
  }
  return Fail(Error::InvalidValueConversion);
}

// Truncates toward zero into T; NaN gives 0 and values beyond T's range
// saturate, so no input is undefined behaviour.
template <typename T>
T TruncateSaturating(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  // Both bounds are powers of two (or zero) and exact as doubles.
  constexpr double kUpper = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  constexpr double kLower = static_cast<double>(std::numeric_limits<T>::min());
  if (v >= kUpper) {
    return std::numeric_limits<T>::max();
  }
  if (v <= kLower) {
    return std::numeric_limits<T>::min();
  }
  return static_cast<T>(v);
}

// The alternatives that conversions treat as numbers.
template <typename T>
constexpr bool kIsNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Conversion of any payload to the number type Target.
template <typename Target>
expected<Target, std::error_code> ToNumber(const Value::Payload& payload) {
  return std::visit(
      [](const auto& v) -> expected<Target, std::error_code> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Target{0};
        } else if constexpr (std::is_same_v<T, bool>) {
          return static_cast<Target>(v ? 1 : 0);
        } else if constexpr (std::is_integral_v<T>) {
          // Integers sign-extend or zero-extend by the source's type, then
          // wrap; floating-point targets take the nearest value.
          return static_cast<Target>(v);
        } else if constexpr (std::is_floating_point_v<T> && std::is_floating_point_v<Target>) {
          if constexpr (std::is_same_v<Target, float> && std::is_same_v<T, double>) {
            // A finite double beyond float's range becomes an infinity.
            if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
              return v < 0 ? -std::numeric_limits<float>::infinity()
                           : std::numeric_limits<float>::infinity();
            }
          }
          return static_cast<Target>(v);
        } else if constexpr (std::is_floating_point_v<T>) {
          const double d = static_cast<double>(v);
          if constexpr (std::is_same_v<Target, std::uint32_t>) {
            // The low 32 bits of the truncated signed 64-bit value.
            return static_cast<std::uint32_t>(TruncateSaturating<std::int64_t>(d));
          } else if constexpr (std::is_same_v<Target, std::uint64_t>) {
            // A negative value gives the pattern of its signed 64-bit value.
            if (d < 0) {
              return static_cast<std::uint64_t>(TruncateSaturating<std::int64_t>(d));
            }
            return TruncateSaturating<std::uint64_t>(d);
          } else {
            return TruncateSaturating<Target>(d);
          }
        } else if constexpr (std::is_same_v<T, PlatformString>) {
          if constexpr (std::is_floating_point_v<Target>) {
            return ParseFloating<Target>(v);
          } else {
            return ParseInteger<Target>(v);
          }
        } else {
          return Fail(Error::InvalidValueConversion);
        }
      },
      payload);
}

}  // namespace

PlatformString Value::GetSourceName() const {
  // The temporary strong reference keeps a storage that is being destroyed on
  // another thread alive for the time of the copy.
  if (const std::shared_ptr<Storage> source = m_source.lock()) {
    return source->GetName();
  }
  return PlatformString("<unknown>");
}

expected<bool, std::error_code> Value::ToBool() const {
  return std::visit(
      [](const auto& v) -> expected<bool, std::error_code> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return false;
        } else if constexpr (std::is_arithmetic_v<T>) {
          // Not-a-number is not equal to zero, so it reads as true.
          return v != T{0};
        } else if constexpr (std::is_same_v<T, PlatformString>) {
          return ParseBool(v);
        } else {
          return Fail(Error::InvalidValueConversion);
        }
      },
      m_payload);
}

expected<std::int32_t, std::error_code> Value::ToInt32() const {
  return ToNumber<std::int32_t>(m_payload);
}
expected<std::int64_t, std::error_code> Value::ToInt64() const {
  return ToNumber<std::int64_t>(m_payload);
}
expected<std::uint32_t, std::error_code> Value::ToUint32() const {
  return ToNumber<std::uint32_t>(m_payload);
}
expected<std::uint64_t, std::error_code> Value::ToUint64() const {
  return ToNumber<std::uint64_t>(m_payload);
}
expected<float, std::error_code> Value::ToFloat() const {
  return ToNumber<float>(m_payload);
}
expected<double, std::error_code> Value::ToDouble() const {
  return ToNumber<double>(m_payload);
}

expected<Key, std::error_code> Value::ToKey() const {
  if (GetType() == ValueType::None) {
    return Key();
  }
  if (const Key* key = GetIf<Key>()) {
    return *key;
  }
  return Fail(Error::InvalidValueConversion);
}

expected<PlatformString, std::error_code> Value::ToString() const {
  return std::visit(
      [](const auto& v) -> expected<PlatformString, std::error_code> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return PlatformString();
        } else if constexpr (std::is_same_v<T, bool>) {
          return PlatformString(v ? "true" : "false");
        } else if constexpr (kIsNumber<T>) {
          // {fmt} writes the shortest text that reads back to the same value.
          return PlatformString(fmt::format("{}", v));
        } else if constexpr (std::is_same_v<T, PlatformString>) {
          return v;
        } else if constexpr (std::is_same_v<T, Key>) {
          return v.GetText();
        } else {
          return Fail(Error::InvalidValueConversion);
        }
      },
      m_payload);
}

expected<Binary, std::error_code> Value::ToBinary() const {
  if (GetType() == ValueType::None) {
    return Binary();
  }
  if (const Binary* bytes = GetIf<Binary>()) {
    return *bytes;
  }
  return Fail(Error::InvalidValueConversion);
}

expected<Array, std::error_code> Value::ToArray() const {
  if (GetType() == ValueType::None) {
    return Array();
  }
  if (const Array* list = GetIf<Array>()) {
    return *list;
  }
  // Every other value becomes a list of itself, source included.
  return Array{*this};
}

expected<Value, std::error_code> Value::ToValue(ValueType type) const {
  // Wraps a conversion's result into a value with our source.
  auto wrap = [this](auto&& converted) -> expected<Value, std::error_code> {
    if (!converted) {
      return unexpected<std::error_code>(converted.error());
    }
    return Value(Payload(std::move(*converted)), m_source);
  };
  switch (type) {
    case ValueType::None:
      return Value(Payload(), m_source);
    case ValueType::Bool:
      return wrap(ToBool());
    case ValueType::Int32:
      return wrap(ToInt32());
    case ValueType::Int64:
      return wrap(ToInt64());
    case ValueType::Uint32:
      return wrap(ToUint32());
    case ValueType::Uint64:
      return wrap(ToUint64());
    case ValueType::Float:
      return wrap(ToFloat());
    case ValueType::Double:
      return wrap(ToDouble());
    case ValueType::Key:
      return wrap(ToKey());
    case ValueType::String:
      return wrap(ToString());
    case ValueType::Binary:
      return wrap(ToBinary());
    case ValueType::Array:
      return wrap(ToArray());
  }
  throw std::logic_error("Unimplemented type in Value::ToValue");
}

PlatformString Value::AsText() const {
  return std::visit(
      [this](const auto& v) -> PlatformString {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Key>) {
          return PlatformString(fmt::format("\"{}\"", std::string_view(v.GetText())));
        } else if constexpr (std::is_same_v<T, PlatformString>) {
          return PlatformString(fmt::format("\"{}\"", std::string_view(v)));
        } else if constexpr (std::is_same_v<T, Binary>) {
          PlatformString text;
          text.reserve(v.size() * 2);
          for (std::uint8_t byte : v) {
            fmt::format_to(std::back_inserter(text), "{:02x}", byte);
          }
          return text;
        } else if constexpr (std::is_same_v<T, Array>) {
          return PlatformString(fmt::format("[{}]", fmt::join(v, ", ")));
        } else {
          // None, booleans and numbers never fail to become text.
          return *ToString();
        }
      },
      m_payload);
}

}  // namespace quelt::config
