#include "NetworkEvents/netAdapterUtils.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>

#include "Common/cfUtils.h"

namespace Pelmora {

NetAdapterUpdateResults& NetAdapterUpdateResults::operator|=(const NetAdapterUpdateResults& o) {
  deviceInfo |= o.deviceInfo;
  connection |= o.connection;
  properties |= o.properties;
  stats |= o.stats;
  return *this;
}

NetAdapterUtils::NetAdapterUtils(std::shared_ptr<INetInterfaceUtils> interfaceUtils,
                                 std::shared_ptr<INetIPUtils> ipUtils,
                                 std::shared_ptr<INetEventWatcher> netWatcher,
                                 std::shared_ptr<INetDot11Utils> dot11Utils,
                                 std::shared_ptr<INetDeviceInfoUtils> deviceUtils,
                                 std::shared_ptr<INetStatsUtils> statsUtils)
    : m_interfaceUtils(std::move(interfaceUtils)),
      m_ipUtils(std::move(ipUtils)),
      m_netWatcher(std::move(netWatcher)),
      m_dot11Utils(std::move(dot11Utils)),
      m_deviceUtils(std::move(deviceUtils)),
      m_statsUtils(std::move(statsUtils)) {}

std::vector<std::string> NetAdapterUtils::retrieveAdapters() {
  m_adapterDict.clear();
  for (NetInterface& interface : m_interfaceUtils->getInterfaces()) {
    const std::string name = interface.bsdName;
    m_adapterDict[name] = std::move(interface);
  }
  m_deviceUtils->refreshIORegistryData();
  m_dot11Utils->refreshWirelessNetworks();
  std::vector<std::string> names;
  for (const auto& [name, interface] : m_adapterDict) {
    names.push_back(name);
  }
  return names;
}

std::optional<std::string> NetAdapterUtils::getPhysAddr(const std::string& bsdName) {
  const auto found = m_adapterDict.find(bsdName);
  return found != m_adapterDict.end() ? found->second.physAddr : std::nullopt;
}

NetAdapterUpdateResults NetAdapterUtils::updateAdapterInfo(NetAdapter& adapter) {
  NetAdapterUpdateResults result;
  const auto found = m_adapterDict.find(adapter.bsdName);
  if (found == m_adapterDict.end()) {
    result.deviceInfo = bits(AdapterUpdateFlag::Invalid);
    return result;
  }
  const NetInterface& interface = found->second;
  uint32_t word = 0;
  if (interface.physAddr) {
    word |= bits(adapter.putPhysAttr(*interface.physAddr));
  }
  word |= bits(adapter.putAdapterType(interface.interfaceType));
  if (interface.description) {
    word |= bits(adapter.putDescription(*interface.description));
  }
  if (const std::optional<DeviceProp> device =
          m_deviceUtils->getDevicePropByIORegistry(adapter.bsdName)) {
    word |= bits(adapter.putModel(device->model));
    word |= bits(adapter.putManufacturer(device->manufacturer));
  }
  result.deviceInfo = word;
  return result;
}

NetAdapterUpdateResults NetAdapterUtils::updateConnectionInfo(NetAdapter& adapter) {
  NetAdapterUpdateResults result;
  std::optional<IpProp> ip;
  if (m_ipUtils->isLinkActive(adapter.bsdName)) {
    ip = m_ipUtils->getIpProp(adapter.bsdName);
  }
  if (ip && ip->connected) {
    uint32_t properties = 0;
    if (!adapter.connected) {
      properties |= bits(adapter.putConnectionBreadcrumb(newBreadcrumb()));
      adapter.connected = true;
      result.connection = bits(AdapterUpdateFlag::Changed);
    } else {
      result.connection = bits(AdapterUpdateFlag::Unchanged);
    }
    properties |= bits(adapter.putIpv4Ips(ip->v4Ips));
    properties |= bits(adapter.putIpv6Ips(ip->v6Ips));
    properties |= bits(adapter.putIpv4Enabled(ip->v4Enabled));
    properties |= bits(adapter.putIpv6Enabled(ip->v6Enabled));
    result.properties = properties;
    return result;
  }
  result.connection =
      bits(adapter.connected ? AdapterUpdateFlag::Changed : AdapterUpdateFlag::Unchanged);
  adapter.connected = false;
  adapter.ipv4Ips.clear();
  adapter.ipv4DnsServers.clear();
  adapter.ipv6Ips.clear();
  adapter.ipv6DnsServers.clear();
  adapter.ipv6Gateways.clear();
  adapter.ipv4Enabled = false;
  adapter.ipv4DhcpEnabled = false;
  adapter.ipv6Enabled = false;
  adapter.ipv4DhcpServer.clear();
  return result;
}

bool NetAdapterUtils::appendWifiSample(NetAdapter& adapter) {
  const std::optional<Dot11StatsProps> sample = m_dot11Utils->getStatsProp(adapter.bsdName);
  if (!sample) {
    return false;
  }
  adapter.putDot11SignalRssi(static_cast<double>(sample->rssi));
  adapter.putDot11SignalQuality(static_cast<double>(sample->quality));
  adapter.putDot11RxRateBps(sample->rate);
  adapter.putDot11TxRateBps(sample->rate);
  return true;
}

NetAdapterUpdateResults NetAdapterUtils::updateWifiInfo(NetAdapter& adapter) {
  NetAdapterUpdateResults result;
  if (const std::optional<Dot11BasicProps> basic = m_dot11Utils->getBasicProps(adapter.bsdName)) {
    uint32_t word = 0;
    word |= bits(adapter.putDot11Mode(basic->mode));
    word |= bits(adapter.putDot11Frequency(basic->frequency));
    word |= bits(adapter.putDot11Ssid(basic->ssid));
    word |= bits(adapter.putDot11AvailableModes(basic->availableModes));
    word |= bits(adapter.putDot11Channel(basic->channel));
    word |= bits(adapter.putDot11SecurityStandard(basic->securityStandard));
    if (holds(word, AdapterUpdateFlag::Changed)) {
      // Signal means never mix two associations.
      adapter.dot11SignalRssi.clear();
      adapter.dot11SignalQuality.clear();
      adapter.dot11RxRateBps.clear();
      adapter.dot11TxRateBps.clear();
    }
    result.properties = word;
  }
  if (appendWifiSample(adapter)) {
    result.stats = bits(AdapterUpdateFlag::Changed);
  }
  return result;
}

NetAdapterUpdateResults NetAdapterUtils::updateStatsInfo(NetAdapter& adapter) {
  NetAdapterUpdateResults result;
  const bool wired = adapter.adapterType == NetAdapterType::Ethernet;
  const bool wireless = adapter.adapterType == NetAdapterType::Wireless;
  if (!wired && !wireless) {
    return result;
  }
  if (const std::optional<StatsProp> stats = m_statsUtils->getStatsProp(adapter.bsdName)) {
    adapter.putRecvBps(stats->ibytes);
    adapter.putSentBps(stats->obytes);
    if (wired) {
      adapter.putRxRateBps(static_cast<double>(stats->rxLinkRate));
      adapter.putTxRateBps(static_cast<double>(stats->txLinkRate));
    }
    result.stats = bits(AdapterUpdateFlag::Changed);
  }
  if (wireless && appendWifiSample(adapter)) {
    result.stats = bits(AdapterUpdateFlag::Changed);
  }
  return result;
}

void NetAdapterUtils::startStatsPass() {
  m_statsUtils->startPass();
}

void NetAdapterUtils::startListeningNetworkEvent(INetEventWatcher::Handler handler) {
  m_netWatcher->startWatch(std::move(handler));
}

void NetAdapterUtils::stopListeningNetworkEvent() {
  m_netWatcher->stopWatch();
}

std::string NetAdapterUtils::newBreadcrumb() {
  CFRef<CFUUIDRef> uuid(CFUUIDCreate(kCFAllocatorDefault));
  if (!uuid) {
    return {};
  }
  const CFUUIDBytes b = CFUUIDGetUUIDBytes(uuid.get());
  char text[40];
  std::snprintf(text, sizeof(text),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b.byte0,
                b.byte1, b.byte2, b.byte3, b.byte4, b.byte5, b.byte6, b.byte7, b.byte8, b.byte9,
                b.byte10, b.byte11, b.byte12, b.byte13, b.byte14, b.byte15);
  return text;
}

}  // namespace Pelmora
