// The model of one network adapter that the network sources track: its identity, hardware,
// connection, IP configuration, Wi-Fi association and counters in plain fields, the
// enumerations those fields use with the text forms the records carry, and the outcome of one
// field write.
//
// Contract:
//  1. Every enumeration value has one text form; constructing a value from a text accepts exactly
//     those texts (byte for byte) and gives none for any other. NetDot11WpsMode takes its five
//     numbers only.
//  2. A put operation stores its value and answers Changed, or answers Unchanged and stores
//     nothing when the value equals the stored one (texts by their bytes, sets as sets, floats by
//     numeric equality, so that a not-a-number value always counts as changed). putAdapterType
//     refuses Unknown (Invalid, nothing stored); putPhysAttr stores an empty address but answers
//     Invalid for it. A put on a counter records one reading and answers Changed.
//  3. Fields may also be read and assigned directly; that reports nothing.
//  4. The fields that the enumeration never writes after construction (the driver and firmware
//     texts, the Wi-Fi generation, authentication and encryption, and the access point's fields)
//     have no put operation; they keep their initial values, which the records carry.
//  5. No lock: the tracker's queue is the only one that touches an adapter. This is the native
//     module's adapter (Pelmora::NetAdapter), apart from the daemon's class of that name.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Common/readingCounters.h"

namespace Pelmora {

enum class NetAdapterType { Unknown, Wireless, Ethernet };

enum class NetDot11Mode { Unknown, Original, a, b, g, n, ac, ad, ax };

enum class NetWifiGen { Unknown, Wifi0, Wifi1, Wifi2, Wifi3, Wifi4, Wifi5, Wifi6, Wifi6E };

enum class NetDot11SecurityStandard {
  Unknown,
  Open,
  Wep,
  WpaPersonal,
  WpaEnterprise,
  WpaPersonalMixed,
  WpaEnterpriseMixed,
  Wpa2Personal,
  Wpa2Enterprise,
  Wpa3Personal,
  Wpa3Enterprise,
  Wpa3Transition,
  Personal,
  Enterprise,
  DynamicWep,
  Ihv,
};

enum class NetDot11AuthAlgo {
  None,
  WepPsk,
  Wpa,
  WpaPsk,
  Wpa2Rsna,
  Wpa2RsnaPsk,
  Wpa3Ent192,
  Wpa3Ent,
  Wpa3Sae,
  Wpa3Owe,
  Ihv,
};

enum class NetDot11EncryptAlgo {
  None,
  WepRc440,
  WepRc4104,
  WepRc4Any,
  TkipRc4,
  WpaUseGroup,
  CcmpAes128,
  CcmpAes256,
  BipCmac128,
  BipCmac256,
  BipGmac128,
  BipGmac256,
  GcmpAes128,
  GcmpAes256,
  Ihv,
};

enum class NetDot11WpsMode : int64_t { None = 0, Privacy = 1, Wps = 2, Pin = 4, PushButton = 8 };

// The text forms (raw values) of the text enumerations, and the values they construct.
std::string_view rawValue(NetAdapterType value);
std::string_view rawValue(NetDot11Mode value);
std::string_view rawValue(NetWifiGen value);
std::string_view rawValue(NetDot11SecurityStandard value);
std::string_view rawValue(NetDot11AuthAlgo value);
std::string_view rawValue(NetDot11EncryptAlgo value);

template <typename Enumeration>
std::optional<Enumeration> fromRawValue(std::string_view text);
template <>
std::optional<NetAdapterType> fromRawValue(std::string_view text);
template <>
std::optional<NetDot11Mode> fromRawValue(std::string_view text);
template <>
std::optional<NetWifiGen> fromRawValue(std::string_view text);
template <>
std::optional<NetDot11SecurityStandard> fromRawValue(std::string_view text);
template <>
std::optional<NetDot11AuthAlgo> fromRawValue(std::string_view text);
template <>
std::optional<NetDot11EncryptAlgo> fromRawValue(std::string_view text);

std::optional<NetDot11WpsMode> netDot11WpsModeFrom(int64_t number);

// Single bits, so that the outcomes of several writes combine with bitwise OR.
enum class AdapterUpdateFlag : uint32_t { Invalid = 2, Unchanged = 16, Changed = 64 };

inline uint32_t bits(AdapterUpdateFlag flag) {
  return static_cast<uint32_t>(flag);
}

class NetAdapter {
 public:
  static constexpr int kCounterCapacity = 11;

  // `now` is the counters' clock.
  explicit NetAdapter(std::string bsdName, CounterNow now = CounterClock::now);

  AdapterUpdateFlag putManufacturer(const std::string& value);
  AdapterUpdateFlag putModel(const std::string& value);
  AdapterUpdateFlag putPhysAttr(const std::string& value);
  AdapterUpdateFlag putAdapterType(NetAdapterType value);
  AdapterUpdateFlag putDescription(const std::string& value);
  AdapterUpdateFlag putConnectionBreadcrumb(const std::string& value);
  AdapterUpdateFlag putIpv4Enabled(bool value);
  AdapterUpdateFlag putIpv6Enabled(bool value);
  AdapterUpdateFlag putIpv4Ips(const std::set<std::string>& value);
  AdapterUpdateFlag putIpv6Ips(const std::set<std::string>& value);
  AdapterUpdateFlag putDot11Mode(NetDot11Mode value);
  AdapterUpdateFlag putDot11Frequency(float value);
  AdapterUpdateFlag putDot11Ssid(const std::string& value);
  AdapterUpdateFlag putDot11AvailableModes(const std::set<NetDot11Mode>& value);
  AdapterUpdateFlag putDot11Channel(int64_t value);
  AdapterUpdateFlag putDot11SecurityStandard(NetDot11SecurityStandard value);
  AdapterUpdateFlag putDot11SignalQuality(double reading);
  AdapterUpdateFlag putDot11SignalRssi(double reading);
  AdapterUpdateFlag putRxRateBps(double reading);
  AdapterUpdateFlag putTxRateBps(double reading);
  AdapterUpdateFlag putDot11RxRateBps(double reading);
  AdapterUpdateFlag putDot11TxRateBps(double reading);
  AdapterUpdateFlag putRecvBps(uint64_t total);
  AdapterUpdateFlag putSentBps(uint64_t total);

  const std::string bsdName;
  bool connected = false;
  std::string manufacturer;
  std::string model;
  std::string driverName;
  std::string driverProvider;
  std::string driverVersion;
  bool driverProblem = false;
  std::string driverProblemDesc;
  std::string firmwareVersion;
  std::string firmwareRevision;
  std::string physAddr;
  NetAdapterType adapterType = NetAdapterType::Unknown;
  std::string adapterDesc;
  std::string connectionBreadcrumb;  // the identifier of the current (or last) connection
  bool ipv4Enabled = false;
  bool ipv6Enabled = false;
  std::set<std::string> ipv4Ips;
  std::set<std::string> ipv4DnsServers;
  std::set<std::string> ipv4Gateways;
  std::string ipv4DhcpServer;
  bool ipv4DhcpEnabled = false;
  std::set<std::string> ipv6Ips;
  std::set<std::string> ipv6DnsServers;
  std::set<std::string> ipv6Gateways;
  std::set<NetDot11Mode> dot11AvailableModes;
  NetWifiGen dot11WifiGen = NetWifiGen::Unknown;
  NetDot11Mode dot11Mode = NetDot11Mode::Unknown;
  float dot11Frequency = 0;  // band in GHz: 2.4, 5.0, or 0.0
  int64_t dot11Bandwidth = 0;
  int64_t dot11Channel = 0;
  std::string dot11Ssid;
  NetDot11SecurityStandard dot11SecurityStandard = NetDot11SecurityStandard::Unknown;
  NetDot11AuthAlgo dot11AuthType = NetDot11AuthAlgo::None;
  NetDot11EncryptAlgo dot11Encryption = NetDot11EncryptAlgo::None;
  bool dot11BssWpsEnabled = false;
  NetDot11WpsMode dot11BssWpsMode = NetDot11WpsMode::None;
  std::string dot11Bssid;
  std::string dot11BssIpv4Addr;
  std::set<NetDot11Mode> dot11BssAvailableModes;
  NetWifiGen dot11BssWifiGen = NetWifiGen::Unknown;
  // Readings: signal quality in percent, RSSI in dBm; link rates as the platform gives them
  // (wired: bits per second; Wi-Fi: megabits per second); cumulative byte counts.
  LevelCounter dot11SignalQuality;
  LevelCounter dot11SignalRssi;
  LevelCounter rxRateBps;
  LevelCounter txRateBps;
  LevelCounter dot11RxRateBps;
  LevelCounter dot11TxRateBps;
  RateCounter recvBps;
  RateCounter sentBps;
};

}  // namespace Pelmora
