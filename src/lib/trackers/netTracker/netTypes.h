// Value types and enumerations of the network adapters and their events, with their text forms
// and hashes.
//
// Contract:
//  - Every enumeration prints through {fmt} by its name; a value without a name prints
//    "<unknown>". Flag sets print as described at their formatters.
//  - The address values `_NetIpv4Addr` and `_NetIpv6Addr`, with their text forms and hashes, are
//    those of "utils/netAddr.h"; the readers give an IPv4 address the prefix length of its
//    netmask (`MakeIpv4Addr`).
//  - `TlmHash` of a WPS mode set is FNV-1a over the four bytes of its value, lowest first; it is
//    found by argument-dependent lookup from the property tables.
//  - Plain data and pure functions: safe from any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "tracker/eventTypes.h"
#include "utils/netAddr.h"

namespace telemetry {

// The prefix length of a netmask (four octets, network order): its leading one bits, 0 to 32;
// a mask whose ones are not contiguous counts its leading ones only.
uint32_t Ipv4PrefixFromNetmask(const std::array<uint8_t, 4>& netmask) noexcept;
// An address with the prefix length of its netmask.
_NetIpv4Addr MakeIpv4Addr(const std::array<uint8_t, 4>& address,
                          const std::array<uint8_t, 4>& netmask) noexcept;

enum class NetDot11Mode : uint32_t {
  None = 0,
  Unknown = 1,
  Dot11 = 2,
  Dot11a = 3,
  Dot11b = 4,
  Dot11g = 5,
  Dot11n = 6,
  Dot11ac = 7,
  Dot11ad = 8,
  Dot11ax = 9,
};

enum class NetWifiGen : uint32_t {
  None = 0,
  WiFi0 = 1,
  WiFi1 = 2,
  WiFi2 = 3,
  WiFi3 = 4,
  WiFi4 = 5,
  WiFi5 = 6,
  WiFi6 = 7,
  WiFi6E = 8,
};

enum class NetDot11AuthAlgo : uint32_t {
  None = 0,
  WepPsk = 1,
  Wpa = 2,
  WpaPsk = 3,
  Wpa2Rsna = 4,
  Wpa2RsnaPsk = 5,
  Wpa3Enterprise192 = 6,
  Wpa3Enterprise = 7,
  Wpa3Sae = 8,
  Wpa3Owe = 9,
  Ihv = 10,
};

enum class NetDot11EncryptAlgo : uint32_t {
  None = 0,
  Wep40 = 1,
  Wep104 = 2,
  WepAny = 3,
  Tkip = 4,
  WpaUseGroup = 5,
  Ccmp128 = 6,
  Ccmp256 = 7,
  BipCmac128 = 8,
  BipCmac256 = 9,
  BipGmac128 = 10,
  BipGmac256 = 11,
  Gcmp128 = 12,
  Gcmp256 = 13,
  Ihv = 14,
};

// 8 has no name.
enum class NetDot11SecurityStandard : uint32_t {
  None = 0,
  Open = 1,
  Wep = 2,
  WpaPersonal = 3,
  WpaEnterprise = 4,
  Wpa2Personal = 5,
  Wpa2Enterprise = 6,
  Wpa3Personal = 7,
  Ihv = 9,
  DynamicWep = 10,
  Owe = 11,
  OweTransition = 12,
  Unknown = 13,
};

// The WPS facts of an access point's beacon.
enum class NetDot11WpsMode : uint32_t {
  Privacy = 1,
  Wps = 2,
  Pin = 4,
  PushButton = 8,
};
using NetDot11WpsModes = quelt::Flags<NetDot11WpsMode>;

// Which part of a connection `NetAdapter::ResetConnected` clears.
enum class NetResetConnectionFlag : uint32_t {
  Ipv4 = 1,
  Ipv6 = 2,
};
using NetResetConnectionFlags = quelt::Flags<NetResetConnectionFlag>;

// What a change notification of an adapter reports.
enum class NetNotifTypeFlag : uint32_t {
  DeviceAdded = 0x01,
  DeviceRemoved = 0x02,
  ConnectionChange = 0x04,
  PropertyChange = 0x08,
  Refresh = 0x10,
  StatsGather = 0x20,
};
using NetNotifTypeFlags = quelt::Flags<NetNotifTypeFlag>;

constexpr NetNotifTypeFlags operator|(NetNotifTypeFlag a, NetNotifTypeFlag b) noexcept {
  return NetNotifTypeFlags(a) | b;
}

// The state of the network tracker's notification processing.
enum class NetNotifTaskState : uint32_t {
  Initialized = 0,
  Idle = 1,
  Pending = 2,
  Running = 3,
  Stopping = 4,
  Stopped = 5,
};

std::string_view ToString(NetDot11Mode value) noexcept;
std::string_view ToString(NetWifiGen value) noexcept;
std::string_view ToString(NetDot11AuthAlgo value) noexcept;
std::string_view ToString(NetDot11EncryptAlgo value) noexcept;
std::string_view ToString(NetDot11SecurityStandard value) noexcept;
std::string_view ToString(NetNotifTaskState value) noexcept;

// "Privacy; WPS; Push Button; Pin" for the bits that are set, in that order; empty for none.
std::string FormatWpsModes(NetDot11WpsModes modes);
// The names of the set bits in the order of the enumeration joined by ", "; "None" for none.
std::string FormatNotifFlags(NetNotifTypeFlags flags);
// The names of the modes, each followed by "," with the last "," cut.
std::string FormatDot11Modes(const std::vector<NetDot11Mode>& modes);

uint64_t TlmHash(NetDot11WpsModes modes) noexcept;

}  // namespace telemetry

TLM_NAMED_ENUM_FORMATTER(telemetry::NetDot11Mode);
TLM_NAMED_ENUM_FORMATTER(telemetry::NetWifiGen);
TLM_NAMED_ENUM_FORMATTER(telemetry::NetDot11AuthAlgo);
TLM_NAMED_ENUM_FORMATTER(telemetry::NetDot11EncryptAlgo);
TLM_NAMED_ENUM_FORMATTER(telemetry::NetDot11SecurityStandard);
TLM_NAMED_ENUM_FORMATTER(telemetry::NetNotifTaskState);

template <>
struct fmt::formatter<telemetry::NetDot11WpsModes> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(telemetry::NetDot11WpsModes modes, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    const std::string text = telemetry::FormatWpsModes(modes);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), ctx);
  }
};

template <>
struct fmt::formatter<telemetry::NetNotifTypeFlags> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(telemetry::NetNotifTypeFlags flags, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    const std::string text = telemetry::FormatNotifFlags(flags);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), ctx);
  }
};
