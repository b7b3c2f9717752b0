// Value types and enumerations that event data carries, with their text forms.
//
// Contract:
//  - Every enumeration here prints through {fmt} by its name; a value without a name prints
//    "<unknown>". The formatters accept the ordinary text format options.
//  - `_TlmUuid` prints as 8-4-4-4-12 lower-case hexadecimal. Its format options may hold
//    the letters `b` (enclose in braces), `d` (no effect) and `e` (print nothing for the nil
//    identifier) in any order; any other letter is the format error "invalid format".
//  - `_NetPhysicalAddress` prints its used bytes as lower-case hexadecimal pairs joined by ":".
//  - `EventKey` names the entity a snapshot event describes; its index is the `EventKeyType`.
//  - `TlmTimePoint` is the system-clock time in microseconds that events carry; `TlmTimeNow`
//    reads the clock at that precision, `FormatTimePoint` writes it in UTC (see there).
//  - All of it is plain data and pure functions: safe from any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/platformString.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {

// Which property table an event is read through.
enum class PropertiesDescType : uint32_t {
  Api = 0,    // the table served to client processes
  Quorv = 1,  // the analytics table
};

// A 128-bit identifier with the layout of the classic GUID structure (host byte order).
struct _TlmUuid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  constexpr bool IsNil() const noexcept {
    if (Data1 != 0 || Data2 != 0 || Data3 != 0) {
      return false;
    }
    for (uint8_t b : Data4) {
      if (b != 0) {
        return false;
      }
    }
    return true;
  }

  friend constexpr bool operator==(const _TlmUuid&, const _TlmUuid&) = default;
  friend constexpr auto operator<=>(const _TlmUuid&, const _TlmUuid&) = default;
};
static_assert(sizeof(_TlmUuid) == 16);

// A link-layer address: only the first `m_length` bytes (at most 32) are used.
struct _NetPhysicalAddress {
  static constexpr size_t kMaxLength = 32;

  uint64_t m_length = 0;
  std::array<uint8_t, kMaxLength> m_address{};

  // The used bytes (never more than the array holds).
  const uint8_t* begin() const noexcept { return m_address.data(); }
  const uint8_t* end() const noexcept {
    return m_address.data() + (m_length < kMaxLength ? m_length : kMaxLength);
  }

  friend bool operator==(const _NetPhysicalAddress& a, const _NetPhysicalAddress& b) noexcept;
};

// The kind of key of a snapshot entity; the index of the alternative held by `EventKey`.
enum class EventKeyType : uint32_t {
  None = 0,
  Uuid = 1,
  Text = 2,
  PhysicalAddress = 3,
};

// The key of the entity that an event describes. The boolean alternative (always false) means
// "no key".
using EventKey = std::variant<bool, _TlmUuid, quelt::PlatformString, _NetPhysicalAddress>;

inline EventKeyType GetEventKeyType(const EventKey& key) noexcept {
  return static_cast<EventKeyType>(key.index());
}

// The key as text: empty for no key, the identifier's or the address's text form, or the text.
quelt::PlatformString EventKeyToString(const EventKey& key);

enum class EventStatus : int32_t {
  Unknown = 0,
  Complete = 1,
  Request = 2,
  ChangeState = 3,
  Reboot = 4,
  Failed = 5,
  Start = 6,
};

enum class EventResult : int32_t {
  Unknown = 0,
  Success = 1,
  Failed = 2,
  Warning = 3,
  Error = 4,
};

// Whether a snapshot entity still exists (Inactive marks one that went away).
enum class EntityActiveState : int32_t {
  Active = 0,
  Inactive = 1,
};

// Interface types of network adapters (numbers of the interface-type registry).
enum class NetAdapterIfMibType : uint32_t {
  Unknown = 0,
  Ethernet = 6,
  Wireless = 71,
};

// Lifecycle of a tracker; 2 is the transient starting state and has no name.
enum class TrackerState : uint32_t {
  Initial = 0,
  Stopped = 1,
  Starting = 2,
  Started = 3,
  Stopping = 4,
};

enum class ForwarderState : uint32_t {
  Stopped = 0,
  Starting = 1,
  Started = 2,
  Stopping = 3,
};

std::string_view ToString(PropertiesDescType value) noexcept;
std::string_view ToString(EventKeyType value) noexcept;
std::string_view ToString(EventStatus value) noexcept;
std::string_view ToString(EventResult value) noexcept;
std::string_view ToString(EntityActiveState value) noexcept;
std::string_view ToString(NetAdapterIfMibType value) noexcept;
std::string_view ToString(TrackerState value) noexcept;
std::string_view ToString(ForwarderState value) noexcept;

// System-clock time in microseconds since the Unix epoch.
using TlmTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The system clock now, cut to whole microseconds.
inline TlmTimePoint TlmTimeNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Writes `time` in UTC with the conversion specifiers of strftime in `pattern` ("%F %T" by
// default). %S and %T write the seconds with six fractional digits; other text is copied.
// A time outside the years 1 to 9999 is written as its microsecond count.
quelt::PlatformString FormatTimePoint(TlmTimePoint time, std::string_view pattern = "%F %T");

// FNV-1a (64 bits) over bytes; the hash of identifiers and addresses.
constexpr uint64_t Fnv1a64(const uint8_t* data, size_t size) noexcept {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace telemetry

#define TLM_NAMED_ENUM_FORMATTER(Type)                                                        \
  template <>                                                                                 \
  struct fmt::formatter<Type>                                                                 \
      : telemetry::NamedEnumFormatter<Type, static_cast<std::string_view (*)(Type) noexcept>( \
                                                &telemetry::ToString)> {}

TLM_NAMED_ENUM_FORMATTER(telemetry::PropertiesDescType);
TLM_NAMED_ENUM_FORMATTER(telemetry::EventKeyType);
TLM_NAMED_ENUM_FORMATTER(telemetry::EventStatus);
TLM_NAMED_ENUM_FORMATTER(telemetry::EventResult);
TLM_NAMED_ENUM_FORMATTER(telemetry::EntityActiveState);
TLM_NAMED_ENUM_FORMATTER(telemetry::NetAdapterIfMibType);
TLM_NAMED_ENUM_FORMATTER(telemetry::TrackerState);
TLM_NAMED_ENUM_FORMATTER(telemetry::ForwarderState);

template <>
struct fmt::formatter<telemetry::_TlmUuid> {
  bool m_braces = false;
  bool m_emptyWhenNil = false;

  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    for (; it != ctx.end() && *it != '}'; ++it) {
      switch (*it) {
        case 'b':
          m_braces = true;
          break;
        case 'd':
          break;
        case 'e':
          m_emptyWhenNil = true;
          break;
        default:
          throw fmt::format_error("invalid format");
      }
    }
    return it;
  }

  template <typename FormatContext>
  auto format(const telemetry::_TlmUuid& id, FormatContext& ctx) const -> decltype(ctx.out()) {
    if (m_emptyWhenNil && id.IsNil()) {
      return ctx.out();
    }
    const auto& b = id.Data4;
    if (m_braces) {
      return fmt::format_to(
          ctx.out(), "{{{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}}}",
          id.Data1, id.Data2, id.Data3, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    }
    return fmt::format_to(
        ctx.out(), "{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
        id.Data1, id.Data2, id.Data3, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  }
};

template <>
struct fmt::formatter<telemetry::_NetPhysicalAddress> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const telemetry::_NetPhysicalAddress& address, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    // At most 32 bytes: 95 characters.
    fmt::basic_memory_buffer<char, 96> text;
    for (const uint8_t* p = address.begin(); p != address.end(); ++p) {
      if (p != address.begin()) {
        text.push_back(':');
      }
      fmt::format_to(std::back_inserter(text), "{:02x}", *p);
    }
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data(), text.size()),
                                                    ctx);
  }
};
