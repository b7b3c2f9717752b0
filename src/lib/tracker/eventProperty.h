// Property descriptors of event data, and the helpers that declare property tables.
//
// An event data class describes its properties with static tables: for each table type (client
// API, analytics) a list of versions, each a list of `EventProperty` in output order. Each
// property offers six small stateless functions over the data object (its address, whether it
// has a value, whether it applies, its text, its list of texts and its hash) and flags that
// describe its type, so that serializers and filters can read any event without knowing its
// class.
//
// Declaring a table: one `Property<&Class::m_member>("name")` per row, optionally with a
// format for the value's text (`Property<&Class::m_id, "{:b}">("guid")`), the analytics type
// code (`.Quorv(10)`), the first version that has the row (`.Since(2)`) and a support test
// (`.Supported(&Fn)`); `PropertyVersions(count, {rows...})` turns the rows into the list of
// versions. Everything else follows from the member's type:
//  - text (`quelt::PlatformString`) is itself, whatever the format, and a bool is "true" or
//    "false"; a time point (`TlmTimePoint`) is written by `FormatTimePoint` in UTC, "%F %T"
//    for the format "{}", else with the strftime conversions inside "{:...}"; a duration is
//    its count; anything else is written by {fmt} with the format;
//  - an optional without value has the empty text, an empty text list and the hash 0;
//  - a `std::vector` is a container: its text list has one text per element, its single text
//    is "logic error.  non-printable container";
//  - hashes follow `TlmHash` (below); a type of another component gets its text from its {fmt}
//    formatter and its hash from a `TlmHash` overload found by argument-dependent lookup.
//
// Tables are built during static initialisation and never change; they are read from any
// thread without locks. The generated functions keep no state.
#pragma once

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/platformString.h"
#include "tracker/eventTypes.h"

namespace telemetry {

class EventData;

// One property of one version of one property table.
struct EventProperty {
  quelt::PlatformString m_name;
  const std::type_info* m_valueType = &typeid(void);
  const void* (*m_address)(const EventData& data) = nullptr;
  bool (*m_hasValue)(const EventData& data) = nullptr;
  bool (*m_isSupported)(const EventData& data) = nullptr;
  quelt::PlatformString (*m_toString)(const EventData& data) = nullptr;
  std::vector<quelt::PlatformString> (*m_toStringArray)(const EventData& data) = nullptr;
  uint64_t (*m_hash)(const EventData& data) = nullptr;
  uint8_t m_isContainer = 0;
  uint8_t m_isSequence = 0;
  uint8_t m_isOptional = 0;
  // The optional's value type, a container's element type or the character type of text.
  const std::type_info* m_innerType = &typeid(void);
  // The element type of an optional's list, or the character type of an optional text.
  const std::type_info* m_elementType = &typeid(void);
  uint8_t m_isBoolean = 0;
  uint8_t m_isArithmetic = 0;
  uint8_t m_isDuration = 0;
  // Carried by analytics tables only; no component of the daemon interprets them.
  std::optional<uint32_t> m_quorvFieldType;
  std::optional<bool> m_quorvIdentity;
};

// The properties of one version, in output order.
using PropertyList = std::vector<EventProperty>;
// All versions of one table; version v is element v - 1.
using PropertyTable = std::vector<PropertyList>;

// ---- Type traits of property values ----

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct IsTimePoint : std::false_type {};
template <typename D>
struct IsTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <typename T>
inline constexpr bool kIsText =
    std::is_same_v<T, quelt::PlatformString> || std::is_same_v<T, std::string>;

// ---- Hashes ----
// Integers, enumerations and bools hash to their value widened to 64 bits (signed values
// sign-extended); a double to 0 when it is zero, else to its bit pattern; a time point or a
// duration to its count; text to the standard string hash of its bytes; identifiers and
// addresses to FNV-1a of their bytes; an absent optional to 0; a list to 0 when empty, else
// h = hash(first), then h ^= (h >> 2) + (h << 6) + hash(e) + 0x9e3779b9 for each further e.

inline uint64_t TlmHash(std::string_view text) noexcept {
  return std::hash<std::string_view>{}(text);
}

template <typename T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) constexpr uint64_t TlmHash(T value) noexcept {
  if constexpr (std::is_enum_v<T>) {
    return static_cast<uint64_t>(
        static_cast<int64_t>(static_cast<std::underlying_type_t<T>>(value)));
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(value));
  } else {
    return static_cast<uint64_t>(value);
  }
}

template <std::floating_point T>
inline uint64_t TlmHash(T value) noexcept {
  auto widened = static_cast<double>(value);
  return widened == 0.0 ? 0 : std::bit_cast<uint64_t>(widened);
}

template <typename R, typename P>
constexpr uint64_t TlmHash(std::chrono::duration<R, P> value) noexcept {
  return TlmHash(value.count());
}

template <typename C, typename D>
constexpr uint64_t TlmHash(std::chrono::time_point<C, D> value) noexcept {
  return TlmHash(value.time_since_epoch().count());
}

uint64_t TlmHash(const _TlmUuid& id) noexcept;
uint64_t TlmHash(const _NetPhysicalAddress& address) noexcept;

// Declared before their definitions so that each sees the other (optional lists, lists of
// optionals).
template <typename T>
uint64_t TlmHash(const std::optional<T>& value);
template <typename T, typename A>
uint64_t TlmHash(const std::vector<T, A>& values);

template <typename T>
uint64_t TlmHash(const std::optional<T>& value) {
  return value ? TlmHash(*value) : 0;
}

template <typename T, typename A>
uint64_t TlmHash(const std::vector<T, A>& values) {
  if (values.empty()) {
    return 0;
  }
  uint64_t h = TlmHash(values.front());
  for (size_t i = 1; i < values.size(); ++i) {
    h ^= (h >> 2) + (h << 6) + TlmHash(values[i]) + 0x9e3779b9ull;
  }
  return h;
}

// ---- Text of values ----

// Integers that {fmt} writes as their decimal digits with "{}" (not bool, not the character
// types, which it writes as words and characters).
template <typename T>
inline constexpr bool kIsDecimalInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

// The text of `value` with `format`; with "{}", the usual format, an integer's digits are
// written without the format being read.
template <typename T>
quelt::PlatformString FormatNumber(std::string_view format, const T& value) {
  if constexpr (kIsDecimalInteger<T>) {
    if (format == "{}") {
      char digits[24];
      auto written = std::to_chars(std::begin(digits), std::end(digits), value);
      return quelt::PlatformString(digits, static_cast<size_t>(written.ptr - digits));
    }
  }
  return fmt::format(fmt::runtime(format), value);
}

// The text of one value with `format` (a single replacement field, "{}" unless a table says
// otherwise): see the header comment for the rules.
template <typename T>
quelt::PlatformString PropertyValueToString(std::string_view format, const T& value) {
  if constexpr (kIsText<T>) {
    return quelt::PlatformString(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return quelt::PlatformString(value ? "true" : "false");
  } else if constexpr (IsTimePoint<T>::value) {
    auto time = std::chrono::time_point_cast<std::chrono::microseconds>(value);
    if (format.size() > 3 && format.substr(0, 2) == "{:" && format.back() == '}') {
      return FormatTimePoint(time, format.substr(2, format.size() - 3));
    }
    return FormatTimePoint(time);
  } else if constexpr (IsDuration<T>::value) {
    return FormatNumber(format, value.count());
  } else {
    return FormatNumber(format, value);
  }
}

// The list of texts of a value: one text for a scalar, one per element for a list (texts are
// copied unchanged, other elements are written with the format).
template <typename T>
std::vector<quelt::PlatformString> PropertyToStringArray(std::string_view format, const T& value) {
  std::vector<quelt::PlatformString> texts;
  if constexpr (IsVector<T>::value) {
    texts.reserve(value.size());
    for (const auto& element : value) {
      texts.push_back(PropertyValueToString(format, element));
    }
  } else {
    texts.push_back(PropertyValueToString(format, value));
  }
  return texts;
}

// An empty list for an absent optional; else the list of texts of its value.
template <typename T>
std::vector<quelt::PlatformString> PropertyOptToStringArray(std::string_view format,
                                                            const std::optional<T>& value) {
  if (!value) {
    return {};
  }
  return PropertyToStringArray(format, *value);
}

// The single text of a list property.
inline constexpr std::string_view kNonPrintableContainer = "logic error.  non-printable container";

// ---- Declaring tables ----

// A text usable as a template argument (the format of a row).
template <size_t N>
struct FixedString {
  char m_text[N]{};
  constexpr FixedString(const char (&text)[N]) {
    for (size_t i = 0; i < N; ++i) {
      m_text[i] = text[i];
    }
  }
  constexpr std::string_view View() const { return std::string_view(m_text, N - 1); }
};

template <typename M>
struct MemberPointerTraits;
template <typename C, typename T>
struct MemberPointerTraits<T C::*> {
  using Owner = C;
  using Value = T;
};

namespace detail {

inline bool AlwaysSupported(const EventData&) {
  return true;
}

// Reads the member `Member` of a data object (which is of the member's class or derived from
// it).
template <auto Member>
struct MemberGetter {
  using Traits = MemberPointerTraits<decltype(Member)>;
  using Owner = typename Traits::Owner;
  using Value = typename Traits::Value;
  static_assert(std::is_base_of_v<EventData, Owner>, "a property reads a member of event data");

  static const Value& Get(const EventData& data) { return static_cast<const Owner&>(data).*Member; }
};

// The generated functions of one row: the value that `Getter::Get` reads from the data object,
// with the text format `Format`.
template <typename Getter, FixedString Format>
struct GetterAccess {
  using Value = typename Getter::Value;

  static const Value& Get(const EventData& data) { return Getter::Get(data); }
  static const void* Address(const EventData& data) { return &Get(data); }
  static bool HasValue(const EventData& data) {
    if constexpr (IsOptional<Value>::value) {
      return Get(data).has_value();
    } else {
      return true;
    }
  }
  static quelt::PlatformString ToString(const EventData& data) {
    const Value& value = Get(data);
    if constexpr (IsOptional<Value>::value) {
      if (!value) {
        return {};
      }
      if constexpr (IsVector<typename Value::value_type>::value) {
        return quelt::PlatformString(kNonPrintableContainer);
      } else {
        return PropertyValueToString(Format.View(), *value);
      }
    } else if constexpr (IsVector<Value>::value) {
      return quelt::PlatformString(kNonPrintableContainer);
    } else {
      return PropertyValueToString(Format.View(), value);
    }
  }
  static std::vector<quelt::PlatformString> ToStringArray(const EventData& data) {
    if constexpr (IsOptional<Value>::value) {
      return PropertyOptToStringArray(Format.View(), Get(data));
    } else {
      return PropertyToStringArray(Format.View(), Get(data));
    }
  }
  static uint64_t Hash(const EventData& data) { return TlmHash(Get(data)); }
};

template <auto Member, FixedString Format>
using PropertyAccess = GetterAccess<MemberGetter<Member>, Format>;

}  // namespace detail

// One row under construction: the descriptor and the first version that holds it.
struct PropertyRow {
  EventProperty m_property;
  unsigned m_since = 1;

  // Marks the row as a row of an analytics table with its field type code.
  PropertyRow& Quorv(uint32_t fieldType, bool identity = false) {
    m_property.m_quorvFieldType = fieldType;
    m_property.m_quorvIdentity = identity;
    return *this;
  }
  // The row is present from `version` on.
  PropertyRow& Since(unsigned version) {
    m_since = version;
    return *this;
  }
  // The row applies only where `supported` answers true.
  PropertyRow& Supported(bool (*supported)(const EventData&)) {
    m_property.m_isSupported = supported;
    return *this;
  }

  operator EventProperty() const { return m_property; }
};

namespace detail {

template <typename T>
struct Unwrap {
  using type = T;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

// The element type of a list, the character type of text, else void.
template <typename T>
struct ElementOf {
  using type = void;
};
template <typename T, typename A>
struct ElementOf<std::vector<T, A>> {
  using type = T;
};
template <>
struct ElementOf<quelt::PlatformString> {
  using type = char;
};
template <>
struct ElementOf<std::string> {
  using type = char;
};

}  // namespace detail

// A row reading what `Getter` reads (a type with `Value` and a static
// `const Value& Get(const EventData&)`), for values that are not a plain member of the data
// class: an element of an array member, a member of a member.
template <typename Getter, FixedString Format = "{}">
PropertyRow GetterProperty(std::string_view name) {
  using Access = detail::GetterAccess<Getter, Format>;
  using Value = typename Access::Value;
  constexpr bool kOptional = IsOptional<Value>::value;
  using Level1 = typename detail::Unwrap<Value>::type;
  using Level2 = typename detail::ElementOf<Level1>::type;
  constexpr bool kContainer = IsVector<Level1>::value;
  using Innermost = std::conditional_t<kContainer, Level2, Level1>;

  PropertyRow row;
  EventProperty& p = row.m_property;
  p.m_name = quelt::PlatformString(name);
  p.m_valueType = &typeid(Value);
  p.m_address = &Access::Address;
  p.m_hasValue = &Access::HasValue;
  p.m_isSupported = &detail::AlwaysSupported;
  p.m_toString = &Access::ToString;
  p.m_toStringArray = &Access::ToStringArray;
  p.m_hash = &Access::Hash;
  p.m_isContainer = kContainer;
  p.m_isSequence = kContainer;
  p.m_isOptional = kOptional;
  p.m_innerType = kOptional ? &typeid(Level1) : &typeid(Level2);
  p.m_elementType = kOptional ? &typeid(Level2) : &typeid(void);
  p.m_isBoolean = std::is_same_v<Innermost, bool>;
  p.m_isArithmetic = std::is_arithmetic_v<Innermost>;
  p.m_isDuration = IsDuration<Innermost>::value;
  return row;
}

// A row reading `Member` with the text format `Format`; see the header comment.
template <auto Member, FixedString Format = "{}">
PropertyRow Property(std::string_view name) {
  return GetterProperty<detail::MemberGetter<Member>, Format>(name);
}

// The versions 1 to `count` of a table: version v holds, in the given order, every row whose
// first version is v or lower.
PropertyTable PropertyVersions(unsigned count, std::initializer_list<PropertyRow> rows);

}  // namespace telemetry
