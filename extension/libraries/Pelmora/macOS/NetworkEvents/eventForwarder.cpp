/*
 * Turns an adapter model into C records and hands them to the host's callbacks. The four network
 * events share deliver, which zeroes a record, lets the Fill helpers write the parts that belong
 * to the event type, and then calls the handler; adapter records are built separately in
 * createNetAdapterEvent. Strings in a record point into a Texts object on the same stack frame, so
 * they live exactly until the create call ends. Filling is not a pure read: link speeds, signal
 * values and throughput come from counters in the adapter that move on when read.
 */
#include "NetworkEvents/eventForwarder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Common/cString.h"

namespace Pelmora {

namespace {

constexpr double kBitsPerMegabit = 1e6;

// The texts of one record: made by put, freed together when the record is done.
class Texts {
 public:
  Texts() = default;
  // Uses std::free, so makeCString has to return memory from malloc or its relatives.
  ~Texts() {
    for (char* text : m_texts) {
      std::free(text);
    }
  }
  // A copy would hold the same pointers and free them a second time.
  Texts(const Texts&) = delete;
  Texts& operator=(const Texts&) = delete;

  // The result stays owned by this object. When the vector grows only the pointers move, so texts
  // handed out earlier remain valid.
  char* put(std::string_view text) {
    m_texts.push_back(makeCString(text));
    return m_texts.back();
  }

 private:
  std::vector<char*> m_texts;
};

std::string Joined(const std::set<std::string>& members) {
  std::string text;
  for (const std::string& member : members) {
    text += text.empty() ? member : "," + member;
  }
  return text;
}

// Sorted by enumerator, not by the text that is written.
std::string Joined(const std::set<NetDot11Mode>& modes) {
  std::string text;
  for (NetDot11Mode mode : modes) {
    const std::string_view form = rawValue(mode);
    text += text.empty() ? std::string(form) : "," + std::string(form);
  }
  return text;
}

// The mean since the counter's previous read, after which only its newest reading stays.
std::optional<double> ReadAndTrim(LevelCounter& counter) {
  if (!counter.hasReadings()) {
    return std::nullopt;
  }
  // The mean must be taken before the trim, which discards the readings it is made of. With -60
  // for one second and then -70 for one second it gives -65, and -70 alone is left to start the
  // next interval. A second call for the same record would therefore see a different interval.
  const std::optional<SampleValue> mean = counter.read();
  counter.keepNewest();
  return mean ? std::optional<double>(mean->value) : std::nullopt;
}

// Truncated toward zero into a field of type T; 0 when not finite or out of T's range.
template <typename T>
T Field(std::optional<double> value) {
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, hence the checks
  // ahead of the cast.
  if (!value || !std::isfinite(*value)) {
    return 0;
  }
  const double truncated = std::trunc(*value);
  // The bounds as doubles: max() + 1 is exact for both 32- and 64-bit types.
  const double low = static_cast<double>(std::numeric_limits<T>::min());
  const double high = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  // The upper bound is excluded. For uint64_t the conversion of max() already rounds up to 2^64
  // and adding 1.0 leaves it there, so a "greater than" test would let 2^64 through to the cast.
  // Truncating first means -59.9 becomes -59, and -0.5 fits an unsigned field as 0.
  if (truncated < low || truncated >= high) {
    return 0;
  }
  return static_cast<T>(truncated);
}

void FillCommon(net_event_common_t& common, const NetAdapter& adapter, Texts& texts) {
  common.nic_description = texts.put(adapter.adapterDesc);
  common.l2_connection_breadcrumb = texts.put(adapter.connectionBreadcrumb);
  common.physical_address = texts.put(adapter.physAddr);
  common.nic_type = texts.put(rawValue(adapter.adapterType));
}

void FillIp(net_event_ip_t& ip, const NetAdapter& adapter, Texts& texts) {
  ip.ipv4_enabled = adapter.ipv4Enabled ? 1 : 0;
  ip.ipv4_dhcp_enabled = adapter.ipv4DhcpEnabled ? 1 : 0;
  ip.ipv6_enabled = adapter.ipv6Enabled ? 1 : 0;
  ip.ipv4_addresses = texts.put(Joined(adapter.ipv4Ips));
  ip.ipv4_dns_servers = texts.put(Joined(adapter.ipv4DnsServers));
  ip.ipv4_gateways = texts.put(Joined(adapter.ipv4Gateways));
  ip.ipv4_dhcp_server = texts.put(adapter.ipv4DhcpServer);
  ip.ipv6_addresses = texts.put(Joined(adapter.ipv6Ips));
  ip.ipv6_dns_servers = texts.put(Joined(adapter.ipv6DnsServers));
  ip.ipv6_gateways = texts.put(Joined(adapter.ipv6Gateways));
}

void FillDot11Basic(net_event_dot11_basic_t& basic, const NetAdapter& adapter, Texts& texts) {
  basic.dot11_mode = texts.put(rawValue(adapter.dot11Mode));
  basic.dot11_available_modes = texts.put(Joined(adapter.dot11AvailableModes));
  basic.dot11_wifi_generation = texts.put(rawValue(adapter.dot11WifiGen));
  basic.dot11_frequency = adapter.dot11Frequency;
  // Goes through double to share the range check; doubles hold every 32-bit integer exactly, so a
  // channel that fits is unchanged, while 1 << 40 becomes 0.
  basic.dot11_channel = Field<int32_t>(static_cast<double>(adapter.dot11Channel));
  basic.dot11_ssid = texts.put(adapter.dot11Ssid);
  basic.dot11_bssid = texts.put(adapter.dot11Bssid);
  basic.dot11_bss_ipv4address = texts.put(adapter.dot11BssIpv4Addr);
  basic.dot11_bss_available_modes = texts.put(Joined(adapter.dot11BssAvailableModes));
  basic.dot11_bss_wifi_generation = texts.put(rawValue(adapter.dot11BssWifiGen));
}

void FillDot11Security(net_event_dot11_security_t& security, const NetAdapter& adapter,
                       Texts& texts) {
  security.dot11_bss_wps_enabled = adapter.dot11BssWpsEnabled ? 1 : 0;
  security.dot11_auth_type = texts.put(rawValue(adapter.dot11AuthType));
  security.dot11_encryption = texts.put(rawValue(adapter.dot11Encryption));
  security.dot11_security_standard = texts.put(rawValue(adapter.dot11SecurityStandard));
}

// Takes the adapter as non-const because reading advances its counters. A type other than Ethernet
// or Wireless leaves both link speeds empty, hence 0, but still gets its throughput.
void FillStatistics(net_event_l2_stats_t& stats, NetAdapter& adapter) {
  std::optional<double> rx;
  std::optional<double> tx;
  if (adapter.adapterType == NetAdapterType::Ethernet) {
    rx = ReadAndTrim(adapter.rxRateBps);
    tx = ReadAndTrim(adapter.txRateBps);
  } else if (adapter.adapterType == NetAdapterType::Wireless) {
    // Megabits per second as the Wi-Fi framework reports them.
    rx = ReadAndTrim(adapter.dot11RxRateBps);
    tx = ReadAndTrim(adapter.dot11TxRateBps);
    // 866.7 becomes 866,700,000. Scaling comes before the range check in Field, so a rate that
    // only overflows once scaled also ends as 0.
    rx = rx ? std::optional<double>(*rx * kBitsPerMegabit) : std::nullopt;
    tx = tx ? std::optional<double>(*tx * kBitsPerMegabit) : std::nullopt;
  }
  stats.l2_rx_link_speed_bits_ps = Field<uint64_t>(rx);
  stats.l2_tx_link_speed_bits_ps = Field<uint64_t>(tx);
  // Unwraps the counter's optional rate for Field. Byte counts of 500 and, two seconds later, 4500
  // give 2000.
  auto sample = [](RateCounter& counter) -> std::optional<double> {
    const std::optional<SampleValue> rate = counter.sample();
    return rate ? std::optional<double>(rate->value) : std::nullopt;
  };
  stats.l2_tx_avg_bps = Field<uint64_t>(sample(adapter.sentBps));
  stats.l2_rx_avg_bps = Field<uint64_t>(sample(adapter.recvBps));
}

void FillDot11Signal(net_event_l2_t& record, NetAdapter& adapter, Texts& texts) {
  // Runs for each kind of Wi-Fi event, so the mean covers the time since the last record of
  // whichever kind, not since the last statistics record.
  record.dot11_stats_info.dot11_rssi = Field<int32_t>(ReadAndTrim(adapter.dot11SignalRssi));
  record.dot11_stats_info.dot11_signal_quality =
      Field<int32_t>(ReadAndTrim(adapter.dot11SignalQuality));
  // Null here means that FillDot11Basic did not run for this event. The name is then the one field
  // set in an otherwise zero part.
  if (record.dot11_basic_info.dot11_ssid == nullptr) {
    record.dot11_basic_info.dot11_ssid = texts.put(adapter.dot11Ssid);
  }
}

}  // namespace

EventForwarder::EventForwarder(net_adapter_callback_t adapterEventHandler,
                               net_events_callback_t networkEventHandler)
    : m_adapterEventHandler(adapterEventHandler), m_networkEventHandler(networkEventHandler) {}

void EventForwarder::createNetAdapterEvent(NetAdapter& adapter) {
  Texts texts;
  device_network_adapter_t record;
  std::memset(&record, 0, sizeof(record));
  record.nic_description = texts.put(adapter.adapterDesc);
  record.nic_manufacturer = texts.put(adapter.manufacturer);
  record.nic_model = texts.put(adapter.model);
  record.nic_type = texts.put(rawValue(adapter.adapterType));
  record.driver_name = texts.put(adapter.driverName);
  record.driver_provider = texts.put(adapter.driverProvider);
  record.driver_version = texts.put(adapter.driverVersion);
  record.driver_problem = adapter.driverProblem ? 1 : 0;
  record.driver_problem_description = texts.put(adapter.driverProblemDesc);
  record.physical_address = texts.put(adapter.physAddr);
  // The record and its texts die when this function returns, so a host that wants to keep anything
  // has to copy it inside the callback.
  if (m_adapterEventHandler != nullptr) {
    m_adapterEventHandler(&record);
  }
}

void EventForwarder::createNetConnectedEvent(NetAdapter& adapter) {
  deliver(NET_EVENT_L2_CONNECTED, adapter);
}

void EventForwarder::createNetDisconnectedEvent(NetAdapter& adapter) {
  deliver(NET_EVENT_L2_DISCONNECTED, adapter);
}

void EventForwarder::createNetReconfigEvent(NetAdapter& adapter) {
  deliver(NET_EVENT_L2_RECONFIGURED, adapter);
}

void EventForwarder::createNetStatsEvent(NetAdapter& adapter) {
  deliver(NET_EVENT_L2_STATISTICS, adapter);
}

// Ends delivery only: deliver goes on filling records, so the adapter's counters are still read
// and trimmed afterwards.
void EventForwarder::stop() {
  m_adapterEventHandler = nullptr;
  m_networkEventHandler = nullptr;
}

void EventForwarder::deliver(net_event_l2_type_t type, NetAdapter& adapter) {
  // Must stay in scope past the handler call below, since the record holds bare pointers into it.
  Texts texts;
  net_event_l2_t record;
  // Parts that the event does not fill reach the host as zeros and null pointers because of this.
  std::memset(&record, 0, sizeof(record));
  record.event_type = type;
  const bool wireless = adapter.adapterType == NetAdapterType::Wireless;
  FillCommon(record.common_info, adapter, texts);
  if (type == NET_EVENT_L2_CONNECTED || type == NET_EVENT_L2_RECONFIGURED) {
    FillIp(record.ip_info, adapter, texts);
  } else if (type == NET_EVENT_L2_STATISTICS) {
    FillStatistics(record.l2_stats_info, adapter);
  }
  if (wireless && (type == NET_EVENT_L2_CONNECTED || type == NET_EVENT_L2_RECONFIGURED)) {
    FillDot11Basic(record.dot11_basic_info, adapter, texts);
  }
  if (wireless && type == NET_EVENT_L2_CONNECTED) {
    FillDot11Security(record.dot11_security_info, adapter, texts);
  }
  if (wireless) {
    // Comes after FillDot11Basic, because it looks at whether the network name has been set.
    FillDot11Signal(record, adapter, texts);
  }
  if (m_networkEventHandler != nullptr) {
    m_networkEventHandler(&record);
  }
}

}  // namespace Pelmora
