#include "NetworkEvents/netAdapter.h"

#include <array>
#include <utility>

namespace Pelmora {

namespace {

// Each enumeration's text forms, in declaration order.
constexpr std::array<std::string_view, 3> kAdapterTypes = {"Unknown", "Wireless", "Ethernet"};
constexpr std::array<std::string_view, 9> kModes = {"Unknown",  "Original", "802.11a",
                                                    "802.11b",  "802.11g",  "802.11n",
                                                    "802.11ac", "802.11ad", "802.11ax"};
constexpr std::array<std::string_view, 9> kGenerations = {
    "Unknown", "Wifi0", "Wifi1", "Wifi2", "Wifi3", "Wifi4", "Wifi5", "Wifi6", "Wifi6E"};
constexpr std::array<std::string_view, 16> kSecurityStandards = {"Unknown",
                                                                 "Open",
                                                                 "Wep",
                                                                 "WPA Personal",
                                                                 "WPA Enterprise",
                                                                 "WPA/WPA2 Personal",
                                                                 "WPA/WPA2 Enterprise",
                                                                 "WPA2 Personal",
                                                                 "WPA2 Enterprise",
                                                                 "WPA3 Personal",
                                                                 "WPA3 Enterprise",
                                                                 "WPA3 Transition",
                                                                 "Personal",
                                                                 "Enterprise",
                                                                 "Dynamic WEP",
                                                                 "IHV"};
constexpr std::array<std::string_view, 11> kAuthAlgos = {"None",
                                                         "WEP PSK",
                                                         "WPA",
                                                         "WPA PSK",
                                                         "WPA2 RSNA",
                                                         "WPA2 RSNA PSK",
                                                         "WPA3 Enterprise 192",
                                                         "WPA3 Enterprise",
                                                         "WPA3 SAE",
                                                         "WPA3 OWE",
                                                         "IHV"};
constexpr std::array<std::string_view, 15> kEncryptAlgos = {
    "None",          "WEP-RC4-40",   "WEP-RC4-104",  "WEP-RC4-ANY",  "TKIP-RC4",
    "WPA-USE-GROUP", "CCMP-AES-128", "CCMP-AES-256", "BIP-CMAC-128", "BIP-CMAC-256",
    "BIP-GMAC-128",  "BIP-GMAC-256", "GCMP-AES-128", "GCMP-AES-256", "IHV"};

template <typename Enumeration, size_t N>
std::string_view TextOf(const std::array<std::string_view, N>& texts, Enumeration value) {
  const auto index = static_cast<size_t>(value);
  return index < N ? texts[index] : std::string_view();
}

template <typename Enumeration, size_t N>
std::optional<Enumeration> ValueOf(const std::array<std::string_view, N>& texts,
                                   std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) {
      return static_cast<Enumeration>(i);
    }
  }
  return std::nullopt;
}

// The general rule of a write: store and answer Changed, or answer Unchanged.
template <typename T>
AdapterUpdateFlag Put(T& field, const T& value) {
  if (field == value) {
    return AdapterUpdateFlag::Unchanged;
  }
  field = value;
  return AdapterUpdateFlag::Changed;
}

AdapterUpdateFlag Append(LevelCounter& counter, double reading) {
  counter.append(reading);
  return AdapterUpdateFlag::Changed;
}

AdapterUpdateFlag Update(RateCounter& counter, uint64_t total) {
  counter.update(total);
  return AdapterUpdateFlag::Changed;
}

}  // namespace

std::string_view rawValue(NetAdapterType value) {
  return TextOf(kAdapterTypes, value);
}
std::string_view rawValue(NetDot11Mode value) {
  return TextOf(kModes, value);
}
std::string_view rawValue(NetWifiGen value) {
  return TextOf(kGenerations, value);
}
std::string_view rawValue(NetDot11SecurityStandard value) {
  return TextOf(kSecurityStandards, value);
}
std::string_view rawValue(NetDot11AuthAlgo value) {
  return TextOf(kAuthAlgos, value);
}
std::string_view rawValue(NetDot11EncryptAlgo value) {
  return TextOf(kEncryptAlgos, value);
}

template <>
std::optional<NetAdapterType> fromRawValue(std::string_view text) {
  return ValueOf<NetAdapterType>(kAdapterTypes, text);
}
template <>
std::optional<NetDot11Mode> fromRawValue(std::string_view text) {
  return ValueOf<NetDot11Mode>(kModes, text);
}
template <>
std::optional<NetWifiGen> fromRawValue(std::string_view text) {
  return ValueOf<NetWifiGen>(kGenerations, text);
}
template <>
std::optional<NetDot11SecurityStandard> fromRawValue(std::string_view text) {
  return ValueOf<NetDot11SecurityStandard>(kSecurityStandards, text);
}
template <>
std::optional<NetDot11AuthAlgo> fromRawValue(std::string_view text) {
  return ValueOf<NetDot11AuthAlgo>(kAuthAlgos, text);
}
template <>
std::optional<NetDot11EncryptAlgo> fromRawValue(std::string_view text) {
  return ValueOf<NetDot11EncryptAlgo>(kEncryptAlgos, text);
}

std::optional<NetDot11WpsMode> netDot11WpsModeFrom(int64_t number) {
  switch (number) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
      return static_cast<NetDot11WpsMode>(number);
    default:
      return std::nullopt;
  }
}

NetAdapter::NetAdapter(std::string name, CounterNow now)
    : bsdName(std::move(name)),
      dot11SignalQuality(kCounterCapacity, now),
      dot11SignalRssi(kCounterCapacity, now),
      rxRateBps(kCounterCapacity, now),
      txRateBps(kCounterCapacity, now),
      dot11RxRateBps(kCounterCapacity, now),
      dot11TxRateBps(kCounterCapacity, now),
      recvBps(now),
      sentBps(now) {}

AdapterUpdateFlag NetAdapter::putManufacturer(const std::string& value) {
  return Put(manufacturer, value);
}
AdapterUpdateFlag NetAdapter::putModel(const std::string& value) {
  return Put(model, value);
}

AdapterUpdateFlag NetAdapter::putPhysAttr(const std::string& value) {
  if (value == physAddr) {
    return AdapterUpdateFlag::Unchanged;
  }
  physAddr = value;
  return value.empty() ? AdapterUpdateFlag::Invalid : AdapterUpdateFlag::Changed;
}

AdapterUpdateFlag NetAdapter::putAdapterType(NetAdapterType value) {
  if (value == NetAdapterType::Unknown) {
    return AdapterUpdateFlag::Invalid;
  }
  return Put(adapterType, value);
}

AdapterUpdateFlag NetAdapter::putDescription(const std::string& value) {
  return Put(adapterDesc, value);
}
AdapterUpdateFlag NetAdapter::putConnectionBreadcrumb(const std::string& value) {
  return Put(connectionBreadcrumb, value);
}
AdapterUpdateFlag NetAdapter::putIpv4Enabled(bool value) {
  return Put(ipv4Enabled, value);
}
AdapterUpdateFlag NetAdapter::putIpv6Enabled(bool value) {
  return Put(ipv6Enabled, value);
}
AdapterUpdateFlag NetAdapter::putIpv4Ips(const std::set<std::string>& value) {
  return Put(ipv4Ips, value);
}
AdapterUpdateFlag NetAdapter::putIpv6Ips(const std::set<std::string>& value) {
  return Put(ipv6Ips, value);
}
AdapterUpdateFlag NetAdapter::putDot11Mode(NetDot11Mode value) {
  return Put(dot11Mode, value);
}
AdapterUpdateFlag NetAdapter::putDot11Frequency(float value) {
  return Put(dot11Frequency, value);
}
AdapterUpdateFlag NetAdapter::putDot11Ssid(const std::string& value) {
  return Put(dot11Ssid, value);
}
AdapterUpdateFlag NetAdapter::putDot11AvailableModes(const std::set<NetDot11Mode>& value) {
  return Put(dot11AvailableModes, value);
}
AdapterUpdateFlag NetAdapter::putDot11Channel(int64_t value) {
  return Put(dot11Channel, value);
}
AdapterUpdateFlag NetAdapter::putDot11SecurityStandard(NetDot11SecurityStandard value) {
  return Put(dot11SecurityStandard, value);
}
AdapterUpdateFlag NetAdapter::putDot11SignalQuality(double reading) {
  return Append(dot11SignalQuality, reading);
}
AdapterUpdateFlag NetAdapter::putDot11SignalRssi(double reading) {
  return Append(dot11SignalRssi, reading);
}
AdapterUpdateFlag NetAdapter::putRxRateBps(double reading) {
  return Append(rxRateBps, reading);
}
AdapterUpdateFlag NetAdapter::putTxRateBps(double reading) {
  return Append(txRateBps, reading);
}
AdapterUpdateFlag NetAdapter::putDot11RxRateBps(double reading) {
  return Append(dot11RxRateBps, reading);
}
AdapterUpdateFlag NetAdapter::putDot11TxRateBps(double reading) {
  return Append(dot11TxRateBps, reading);
}
AdapterUpdateFlag NetAdapter::putRecvBps(uint64_t total) {
  return Update(recvBps, total);
}
AdapterUpdateFlag NetAdapter::putSentBps(uint64_t total) {
  return Update(sentBps, total);
}

}  // namespace Pelmora
