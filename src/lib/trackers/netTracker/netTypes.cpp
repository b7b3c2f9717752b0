#include "trackers/netTracker/netTypes.h"

#include <bit>

namespace telemetry {

namespace {

constexpr std::string_view kUnknown = "<unknown>";

template <size_t N, typename E>
std::string_view NameAt(const std::array<std::string_view, N>& names, E value) {
  const auto index = static_cast<uint64_t>(static_cast<std::underlying_type_t<E>>(value));
  if (index >= N || names[index].empty()) {
    return kUnknown;
  }
  return names[index];
}

constexpr std::array<std::string_view, 10> kDot11ModeNames = {
    "None", "Unknown", "802.11", "802.11a", "802.11b", "802.11g", "802.11n", "802.11ac",
    "802.11ad", "802.11ax"};
constexpr std::array<std::string_view, 9> kWifiGenNames = {
    "None", "Wi-Fi 0", "Wi-Fi 1", "Wi-Fi 2", "Wi-Fi 3", "Wi-Fi 4", "Wi-Fi 5", "Wi-Fi 6",
    "Wi-Fi 6E"};
constexpr std::array<std::string_view, 11> kAuthAlgoNames = {
    "None",          "WEP PSK",         "WPA",         "WPA PSK",  "WPA2 RSNA", "WPA2 RSNA PSK",
    "WPA3 Enterprise 192", "WPA3 Enterprise", "WPA3 SAE", "WPA3 OWE", "IHV"};
constexpr std::array<std::string_view, 15> kEncryptAlgoNames = {
    "None",         "WEP-RC4-40",   "WEP-RC4-104",  "WEP-RC4-ANY",  "TKIP-RC4",
    "WPA-USE-GROUP", "CCMP-AES-128", "CCMP-AES-256", "BIP-CMAC-128", "BIP-CMAC-256",
    "BIP-GMAC-128", "BIP-GMAC-256", "GCMP-AES-128", "GCMP-AES-256", "IHV"};
constexpr std::array<std::string_view, 14> kSecurityStandardNames = {
    "None", "Open", "WEP", "WPA Personal", "WPA Enterprise", "WPA2 Personal", "WPA2 Enterprise",
    "WPA3 Personal", "", "IHV", "Dynamic WEP", "OWE", "OWE Transition", "Unknown"};
constexpr std::array<std::string_view, 6> kNotifTaskStateNames = {
    "Initialized", "Idle", "Pending", "Running", "Stopping", "Stopped"};

std::array<uint8_t, 4> LowestFirst(uint32_t value) noexcept {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

}  // namespace

uint32_t Ipv4PrefixFromNetmask(const std::array<uint8_t, 4>& netmask) noexcept {
  const uint32_t mask = (uint32_t{netmask[0]} << 24) | (uint32_t{netmask[1]} << 16) |
                        (uint32_t{netmask[2]} << 8) | uint32_t{netmask[3]};
  return static_cast<uint32_t>(std::countl_one(mask));
}

_NetIpv4Addr MakeIpv4Addr(const std::array<uint8_t, 4>& address,
                          const std::array<uint8_t, 4>& netmask) noexcept {
  return _NetIpv4Addr{address, Ipv4PrefixFromNetmask(netmask)};
}

std::string_view ToString(NetDot11Mode value) noexcept {
  return NameAt(kDot11ModeNames, value);
}
std::string_view ToString(NetWifiGen value) noexcept {
  return NameAt(kWifiGenNames, value);
}
std::string_view ToString(NetDot11AuthAlgo value) noexcept {
  return NameAt(kAuthAlgoNames, value);
}
std::string_view ToString(NetDot11EncryptAlgo value) noexcept {
  return NameAt(kEncryptAlgoNames, value);
}
std::string_view ToString(NetDot11SecurityStandard value) noexcept {
  return NameAt(kSecurityStandardNames, value);
}
std::string_view ToString(NetNotifTaskState value) noexcept {
  return NameAt(kNotifTaskStateNames, value);
}

std::string FormatWpsModes(NetDot11WpsModes modes) {
  struct Named {
    NetDot11WpsMode mode;
    std::string_view name;
  };
  // Push Button before Pin: the order the reports have always used.
  static constexpr Named kOrder[] = {{NetDot11WpsMode::Privacy, "Privacy"},
                                     {NetDot11WpsMode::Wps, "WPS"},
                                     {NetDot11WpsMode::PushButton, "Push Button"},
                                     {NetDot11WpsMode::Pin, "Pin"}};
  std::string text;
  for (const Named& named : kOrder) {
    if (modes.test(named.mode)) {
      text += named.name;
      text += "; ";
    }
  }
  if (!text.empty()) {
    text.resize(text.size() - 2);
  }
  return text;
}

std::string FormatNotifFlags(NetNotifTypeFlags flags) {
  struct Named {
    NetNotifTypeFlag flag;
    std::string_view name;
  };
  static constexpr Named kOrder[] = {{NetNotifTypeFlag::DeviceAdded, "DeviceAdded"},
                                     {NetNotifTypeFlag::DeviceRemoved, "DeviceRemoved"},
                                     {NetNotifTypeFlag::ConnectionChange, "ConnectionChange"},
                                     {NetNotifTypeFlag::PropertyChange, "PropertyChange"},
                                     {NetNotifTypeFlag::Refresh, "Refresh"},
                                     {NetNotifTypeFlag::StatsGather, "StatsGather"}};
  std::string text;
  for (const Named& named : kOrder) {
    if (flags.test(named.flag)) {
      if (!text.empty()) {
        text += ", ";
      }
      text += named.name;
    }
  }
  return text.empty() ? std::string("None") : text;
}

std::string FormatDot11Modes(const std::vector<NetDot11Mode>& modes) {
  std::string text;
  for (const NetDot11Mode mode : modes) {
    if (!text.empty()) {
      text += ",";
    }
    text += ToString(mode);
  }
  return text;
}

uint64_t TlmHash(NetDot11WpsModes modes) noexcept {
  const auto bytes = LowestFirst(modes.value());
  return Fnv1a64(bytes.data(), bytes.size());
}

}  // namespace telemetry
