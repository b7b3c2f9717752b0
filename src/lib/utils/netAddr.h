// IP address values that event data and the network code carry, with their text forms and
// hashes.
//
// Contract:
//  - `_NetIpv4Addr` holds the 4 address bytes in network order and a prefix length;
//    `_NetIpv6Addr` the 16 address bytes in network order and a scope identifier. Both are
//    plain data of fixed layout (no padding), compared byte for byte.
//  - `_NetIpAddr` is the general address value: 16 address bytes (an IPv4 address uses the
//    first 4, the rest zero) and the address family (AF_INET or AF_INET6).
//  - Text forms through {fmt}:
//      _NetIpv4Addr: "{}" the dotted-decimal address; the option letters `f` (append "/" and
//        the prefix length) and `e` (nothing at all for the all-zero address), in any order;
//      _NetIpv6Addr: "{}" the compressed hexadecimal groups, followed by "%" and the scope
//        identifier in decimal when it is not 0.
//    Any other option letter is the format error "invalid format".
//  - `TlmHash` of an address is FNV-1a over its bytes as laid out here (the address bytes,
//    then the 32-bit field in host order), as for identifiers.
//  - Pure values and functions: safe from any thread.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "tracker/eventTypes.h"

namespace telemetry {

struct _NetIpv4Addr {
  std::array<uint8_t, 4> m_address{};
  uint32_t m_prefixLength = 0;

  constexpr bool IsZero() const noexcept {
    return m_address[0] == 0 && m_address[1] == 0 && m_address[2] == 0 && m_address[3] == 0;
  }
  friend constexpr bool operator==(const _NetIpv4Addr&, const _NetIpv4Addr&) = default;
};
static_assert(sizeof(_NetIpv4Addr) == 8);

struct _NetIpv6Addr {
  std::array<uint8_t, 16> m_address{};
  uint32_t m_scopeId = 0;

  friend constexpr bool operator==(const _NetIpv6Addr&, const _NetIpv6Addr&) = default;
};
static_assert(sizeof(_NetIpv6Addr) == 20);

struct _NetIpAddr {
  std::array<uint8_t, 16> m_address{};
  uint32_t m_family = 0;  // AF_INET or AF_INET6

  friend constexpr bool operator==(const _NetIpAddr&, const _NetIpAddr&) = default;
};
static_assert(sizeof(_NetIpAddr) == 20);

// Reading an object's bytes through an unsigned char pointer is well defined.
inline uint64_t TlmHash(const _NetIpv4Addr& address) noexcept {
  return Fnv1a64(reinterpret_cast<const uint8_t*>(&address), sizeof address);
}

inline uint64_t TlmHash(const _NetIpv6Addr& address) noexcept {
  return Fnv1a64(reinterpret_cast<const uint8_t*>(&address), sizeof address);
}

// The compressed IPv6 text with "%scope" when the scope is set, as "{}" writes it.
std::string FormatIpv6Address(const _NetIpv6Addr& address);

}  // namespace telemetry

template <>
struct fmt::formatter<telemetry::_NetIpv4Addr> {
  bool m_withPrefix = false;
  bool m_emptyWhenZero = false;

  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    for (; it != ctx.end() && *it != '}'; ++it) {
      if (*it == 'f') {
        m_withPrefix = true;
      } else if (*it == 'e') {
        m_emptyWhenZero = true;
      } else {
        throw fmt::format_error("invalid format");
      }
    }
    return it;
  }

  template <typename FormatContext>
  auto format(const telemetry::_NetIpv4Addr& address, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    if (m_emptyWhenZero && address.IsZero()) {
      return ctx.out();
    }
    const auto& a = address.m_address;
    if (m_withPrefix) {
      return fmt::format_to(ctx.out(), "{}.{}.{}.{}/{}", a[0], a[1], a[2], a[3],
                            address.m_prefixLength);
    }
    return fmt::format_to(ctx.out(), "{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  }
};

template <>
struct fmt::formatter<telemetry::_NetIpv6Addr> {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') {
      throw fmt::format_error("invalid format");
    }
    return it;
  }

  template <typename FormatContext>
  auto format(const telemetry::_NetIpv6Addr& address, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    const std::string text = telemetry::FormatIpv6Address(address);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
