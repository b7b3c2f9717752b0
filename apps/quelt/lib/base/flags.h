// A set of flags over an enumeration whose enumerators are single bits.
//
// quelt::Flags<E> is stored as E's underlying integer and passed by value. It
// is built from nothing (no flag), from one enumerator, or from a plain
// integer (so that callers may pass 0, or a mask read from a wire format), and
// combines with other sets and with single enumerators by |, & and ^. value()
// gives the plain integer back for masking and storing.
//
// Thread safety: a plain value type.
#pragma once

#include <type_traits>

namespace quelt {

template <typename E>
requires std::is_enum_v<E>
class Flags {
 public:
  using enum_type = E;
  using underlying_type = std::underlying_type_t<E>;

  constexpr Flags() noexcept = default;
  constexpr Flags(E flag) noexcept : m_value(static_cast<underlying_type>(flag)) {}
  constexpr Flags(underlying_type value) noexcept : m_value(value) {}

  constexpr underlying_type value() const noexcept { return m_value; }

  // True when every bit of `flag` is set (a flag of value 0 is always set).
  constexpr bool test(E flag) const noexcept {
    const auto bits = static_cast<underlying_type>(flag);
    return (m_value & bits) == bits;
  }
  // True when at least one bit of `flags` is set.
  constexpr bool any(Flags flags) const noexcept { return (m_value & flags.m_value) != 0; }
  constexpr bool any() const noexcept { return m_value != 0; }
  constexpr bool none() const noexcept { return m_value == 0; }

  constexpr Flags& set(Flags flags) noexcept {
    m_value |= flags.m_value;
    return *this;
  }
  constexpr Flags& reset(Flags flags) noexcept {
    m_value &= static_cast<underlying_type>(~flags.m_value);
    return *this;
  }
  constexpr Flags& set(Flags flags, bool on) noexcept { return on ? set(flags) : reset(flags); }

  constexpr explicit operator bool() const noexcept { return m_value != 0; }

  constexpr Flags& operator|=(Flags other) noexcept { return set(other); }
  constexpr Flags& operator&=(Flags other) noexcept {
    m_value &= other.m_value;
    return *this;
  }
  constexpr Flags& operator^=(Flags other) noexcept {
    m_value ^= other.m_value;
    return *this;
  }

  friend constexpr Flags operator|(Flags a, Flags b) noexcept { return a |= b; }
  friend constexpr Flags operator&(Flags a, Flags b) noexcept { return a &= b; }
  friend constexpr Flags operator^(Flags a, Flags b) noexcept { return a ^= b; }
  friend constexpr Flags operator|(Flags a, E b) noexcept { return a |= b; }
  friend constexpr Flags operator&(Flags a, E b) noexcept { return a &= b; }
  friend constexpr Flags operator|(E a, Flags b) noexcept { return b |= a; }
  friend constexpr Flags operator&(E a, Flags b) noexcept { return b &= a; }
  constexpr Flags operator~() const noexcept {
    return Flags(static_cast<underlying_type>(~m_value));
  }

  friend constexpr bool operator==(Flags a, Flags b) noexcept = default;
  friend constexpr bool operator==(Flags a, E b) noexcept { return a == Flags(b); }

 private:
  underlying_type m_value = 0;
};

}  // namespace quelt
