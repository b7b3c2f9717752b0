// The data of the five network events, built from a `NetAdapter`: the snapshot entity
// "device_network_adapter" (keyed by the permanent physical address) and the layer-2 events
// "net_event_l2_connected", "net_event_l2_reconfigured", "net_event_l2_disconnected" and
// "net_event_l2_statistics".
//
// Contract:
//  1. A record copies what it reports from the adapter when it is made and is immutable
//     afterwards; only `NetL2Statistics` changes something else: the forwarder's accumulator,
//     whose counters shrink to their newest sample and whose byte windows restart from their
//     last count, so that consecutive statistics events cover consecutive periods.
//  2. The layer-2 records report the network physical address; their signal values and SSID only
//     for a Wi-Fi adapter (absent, 0 and 0 otherwise), the RSSI limited to -90 to -30 dBm.
//  3. Every class has one client API table and one analytics table, both version 1, listing the
//     same properties in the same order. Every API row is supported; analytics rows of Wi-Fi
//     values apply only to Wi-Fi adapters, IPv4 and IPv6 rows only when that protocol is enabled
//     (the DHCP server only with DHCP enabled), the WPS modes only when there is one. Version 0
//     or 2 throws std::out_of_range.
//  4. Link speeds and byte rates are bits per second, rounded half away from zero; the byte
//     rates are 8 × bytes over the whole seconds between a window's two counts, and a window
//     shorter than a second reports 0 and keeps collecting.
//  5. The tables and the tracker's descriptor list are built before main and only read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"
#include "trackers/netTracker/netAdapter.h"
#include "trackers/netTracker/netTypes.h"

namespace telemetry {

class NetCommonData : public EventData {
 public:
  explicit NetCommonData(const NetAdapter& adapter)
      : m_nicDescription(adapter.m_description), m_nicType(adapter.m_type) {}

  quelt::PlatformString m_nicDescription;
  NetAdapterIfMibType m_nicType = NetAdapterIfMibType::Unknown;
  _NetPhysicalAddress m_physicalAddress;

  bool IsWireless() const { return m_nicType == NetAdapterIfMibType::Wireless; }
};

class NetDeviceAdapterData : public EventDataImpl<NetDeviceAdapterData, NetCommonData> {
 public:
  explicit NetDeviceAdapterData(const NetAdapter& adapter);

  EventKeyType GetKeyType(unsigned version, PropertiesDescType type) const override;
  EventKey GetKey(unsigned version, PropertiesDescType type) const override;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  quelt::PlatformString m_manufacturer;
  quelt::PlatformString m_model;
  quelt::PlatformString m_driverName;
  quelt::PlatformString m_driverProvider;
  quelt::PlatformString m_driverVersion;
  TlmTimePoint m_driverPublishedDate;
  TlmTimePoint m_driverInstallDate;
  std::optional<bool> m_driverProblem;
  std::optional<quelt::PlatformString> m_driverProblemDescription;

 private:
  static PropertyTable BuildTables(PropertiesDescType type);
};

class NetL2CommonData : public NetCommonData {
 public:
  explicit NetL2CommonData(const NetAdapter& adapter);

  _TlmUuid m_l2ConnectionBreadcrumb;
  uint32_t m_dot11SignalQuality = 0;
  int32_t m_dot11Rssi = 0;
  std::optional<quelt::PlatformString> m_dot11Ssid;

  // An RSSI in dBm limited to -90 to -30 and truncated toward zero.
  static int32_t LimitRssi(double rssi);
};

class NetL2ConnectCommonData : public NetL2CommonData {
 public:
  explicit NetL2ConnectCommonData(const NetAdapter& adapter);

  bool m_ipv4Enabled = false;
  std::optional<bool> m_ipv4DhcpEnabled;
  std::vector<_NetIpv4Addr> m_ipv4Addresses;
  std::optional<std::vector<_NetIpv4Addr>> m_ipv4DnsServers;
  std::optional<std::vector<_NetIpv4Addr>> m_ipv4Gateways;
  std::optional<_NetIpv4Addr> m_ipv4DhcpServer;
  bool m_ipv6Enabled = false;
  std::vector<_NetIpv6Addr> m_ipv6Addresses;
  std::optional<std::vector<_NetIpv6Addr>> m_ipv6DnsServers;
  std::optional<std::vector<_NetIpv6Addr>> m_ipv6Gateways;
  NetDot11Mode m_dot11Mode = NetDot11Mode::None;
  std::vector<NetDot11Mode> m_dot11AvailableModes;
  std::optional<NetWifiGen> m_dot11WifiGen;
  double m_dot11Channel = 0;
  double m_dot11Frequency = 0;  // MHz
  _NetPhysicalAddress m_dot11Bssid;
  _NetIpv4Addr m_dot11BssIpv4Address;
  std::vector<NetDot11Mode> m_dot11BssAvailableModes;
  std::optional<NetWifiGen> m_dot11BssWifiGen;
  std::optional<bool> m_dot11BssWpsEnabled;
  NetDot11WpsModes m_dot11BssWpsModes;
  std::optional<NetDot11AuthAlgo> m_dot11AuthAlgo;
  std::optional<NetDot11EncryptAlgo> m_dot11EncryptAlgo;
  NetDot11SecurityStandard m_dot11SecurityStandard = NetDot11SecurityStandard::None;

  // The 31 rows of the connected and reconfigured events; the client API table of the
  // reconfigured event writes the elements of "ipv4_addresses" with their prefix even when they
  // are all zero.
  static PropertyTable BuildTables(PropertiesDescType type, bool reconfigured);
};

class NetL2Connected : public EventDataImpl<NetL2Connected, NetL2ConnectCommonData> {
 public:
  using EventDataImpl::EventDataImpl;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

class NetL2Reconfigured : public EventDataImpl<NetL2Reconfigured, NetL2ConnectCommonData> {
 public:
  using EventDataImpl::EventDataImpl;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

class NetL2Disconnected : public EventDataImpl<NetL2Disconnected, NetL2CommonData> {
 public:
  using EventDataImpl::EventDataImpl;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

class NetL2Statistics : public EventDataImpl<NetL2Statistics, NetL2CommonData> {
 public:
  // Consumes the period's samples of `stats` (contract rule 1).
  NetL2Statistics(const NetAdapter& adapter, NetAdapter::NetAdapterStats& stats);

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  double m_txLinkSpeed = 0;
  double m_rxLinkSpeed = 0;
  double m_txAvgBps = 0;
  double m_rxAvgBps = 0;

  // Bits per second over a window, restarting a window that qualifies (at least one whole
  // second between its two counts); 0 for one that does not, which is left as it is.
  static double TakeBitRate(NetAdapter::ByteWindow& window);
};

}  // namespace telemetry
