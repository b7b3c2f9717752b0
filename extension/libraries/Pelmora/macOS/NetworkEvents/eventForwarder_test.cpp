// The records built from an adapter model: which parts each event carries, the joined lists,
// the fields that stay NULL or zero, and the counters' means and rates.
#include "NetworkEvents/eventForwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Pelmora;
using namespace std::chrono_literals;

// Keeps a null pointer apart from an empty text, a difference the expected strings rely on;
// building a std::string from null would be undefined.
std::string Text(const char* text) {
  return text != nullptr ? text : "(null)";
}

// What a network callback saw, copied during the call.
struct Seen {
  // Texts are held as strings because the record's own pointers are freed once the callback
  // returns.
  uint32_t type = 0;
  std::string common;    // description|breadcrumb|address|type
  std::string ip;        // enabled flags|addresses|...; "zero" for an all-zero part
  std::string basic;     // mode|modes|generation|frequency|channel|ssid|bssid|...
  std::string security;  // wps|wps modes|auth|encryption|standard
  net_event_l2_stats_t stats{};
  net_event_dot11_stats_t signal{};
};

// The callbacks are plain function pointers whose only argument is the record, so what they see
// has to go into globals. SetUp empties them between tests.
std::vector<Seen> g_events;
std::vector<std::string> g_adapters;

// Looks at raw bytes, padding included, which works because the forwarder clears the whole record
// first. A part whose texts are all empty is still not zero, as its pointers are set.
bool Zero(const void* bytes, size_t size) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    if (b[i] != 0) {
      return false;
    }
  }
  return true;
}

void OnEvent(net_event_l2_t* e) {
  Seen seen;
  seen.type = e->event_type;
  const net_event_common_t& c = e->common_info;
  seen.common = Text(c.nic_description) + "|" + Text(c.l2_connection_breadcrumb) + "|" +
                Text(c.physical_address) + "|" + Text(c.nic_type);
  const net_event_ip_t& ip = e->ip_info;
  // Four flag digits come first (IPv4 on, IPv4 DHCP, IPv6 on, IPv6 DHCP), then eight texts. "1010"
  // thus means both protocols on and no DHCP.
  seen.ip = Zero(&ip, sizeof(ip))
                ? "zero"
                : std::to_string(ip.ipv4_enabled) + std::to_string(ip.ipv4_dhcp_enabled) +
                      std::to_string(ip.ipv6_enabled) + std::to_string(ip.ipv6_dhcp_enabled) + "|" +
                      Text(ip.ipv4_addresses) + "|" + Text(ip.ipv4_dns_servers) + "|" +
                      Text(ip.ipv4_gateways) + "|" + Text(ip.ipv4_dhcp_server) + "|" +
                      Text(ip.ipv6_addresses) + "|" + Text(ip.ipv6_dns_servers) + "|" +
                      Text(ip.ipv6_gateways) + "|" + Text(ip.ipv6_dhcp_server);
  const net_event_dot11_basic_t& b = e->dot11_basic_info;
  // std::to_string writes a float with six decimals, so a frequency of 5 shows as "5.000000".
  seen.basic = Zero(&b, sizeof(b))
                   ? "zero"
                   : Text(b.dot11_mode) + "|" + Text(b.dot11_available_modes) + "|" +
                         Text(b.dot11_wifi_generation) + "|" + std::to_string(b.dot11_frequency) +
                         "|" + std::to_string(b.dot11_channel) + "|" + Text(b.dot11_ssid) + "|" +
                         Text(b.dot11_bssid) + "|" + Text(b.dot11_bss_ipv4address) + "|" +
                         Text(b.dot11_bss_available_modes) + "|" +
                         Text(b.dot11_bss_wifi_generation);
  const net_event_dot11_security_t& s = e->dot11_security_info;
  seen.security = Zero(&s, sizeof(s))
                      ? "zero"
                      : std::to_string(s.dot11_bss_wps_enabled) + "|" +
                            Text(s.dot11_bss_wps_modes) + "|" + Text(s.dot11_auth_type) + "|" +
                            Text(s.dot11_encryption) + "|" + Text(s.dot11_security_standard);
  seen.stats = e->l2_stats_info;
  seen.signal = e->dot11_stats_info;
  g_events.push_back(seen);
}

void OnAdapter(device_network_adapter_t* a) {
  // The two driver dates are printed although the forwarder does not write them, so that a stray
  // value would show up in the comparison.
  g_adapters.push_back(
      Text(a->nic_description) + "|" + Text(a->nic_manufacturer) + "|" + Text(a->nic_model) + "|" +
      Text(a->nic_type) + "|" + Text(a->driver_name) + "|" + Text(a->driver_provider) + "|" +
      Text(a->driver_version) + "|" + std::to_string(a->driver_published_date) + "|" +
      std::to_string(a->driver_install_date) + "|" + std::to_string(a->driver_problem) + "|" +
      Text(a->driver_problem_description) + "|" + Text(a->physical_address));
}

class EventForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_adapters.clear();
  }

  // An adapter with an address, a connection and (Wi-Fi) an association.
  NetAdapter Adapter(NetAdapterType type) {
    // The clock reads m_now through the fixture, so advancing m_now also moves time for adapters
    // made earlier. The adapter must not outlive the fixture.
    NetAdapter adapter("en0", [this] { return m_now; });
    adapter.adapterType = type;
    adapter.adapterDesc = "Wi-Fi";
    adapter.physAddr = "02:00:00:00:00:01";
    adapter.connectionBreadcrumb = "C0FFEE00-0000-4000-8000-000000000001";
    adapter.connected = true;
    adapter.ipv4Enabled = true;
    adapter.ipv6Enabled = true;
    adapter.ipv4Ips = {"10.0.0.2", "10.0.0.3"};
    // The Wi-Fi fields are set for each type, wired ones too, so a "zero" Wi-Fi part proves that
    // the forwarder left it out and not that there was nothing to write.
    adapter.dot11Mode = NetDot11Mode::ac;
    adapter.dot11AvailableModes = {NetDot11Mode::a, NetDot11Mode::ac};
    adapter.dot11Frequency = 5.0f;
    adapter.dot11Channel = 36;
    adapter.dot11Ssid = "Office";
    adapter.dot11SecurityStandard = NetDot11SecurityStandard::Wpa2Personal;
    return adapter;
  }

  // Moved by hand in the tests, which makes the intervals behind means and rates exact.
  CounterTime m_now{std::chrono::hours(3)};
  EventForwarder m_forwarder{OnAdapter, OnEvent};
};

TEST_F(EventForwarderTest, EachEventCarriesItsPartsAndTheWiFiPartsOnlyForWiFi) {
  // After the joined addresses come six empty texts, from the IPv4 DNS servers to the IPv6
  // gateways, and last the IPv6 DHCP server, which stays null.
  const std::string ethernetIp = "1010|10.0.0.2,10.0.0.3|||||||(null)";
  const std::string wifiBasic = "802.11ac|802.11a,802.11ac|Unknown|5.000000|36|Office||||Unknown";
  // The WPS flag is 0 and its modes stay null; the two "None" entries are the texts of
  // enumerations the adapter leaves at their defaults.
  const std::string wifiSecurity = "0|(null)|None|None|WPA2 Personal";
  struct Case {
    NetAdapterType type;
    // A pointer to member lets one table drive the different create functions.
    void (EventForwarder::*create)(NetAdapter&);
    // The numbers expected from the C enumeration: 0 connected, 1 disconnected, 2 reconfigured, 3
    // statistics.
    uint32_t eventType;
    std::string ip;
    std::string basic;
    std::string security;
  };
  const Case cases[] = {
      {NetAdapterType::Ethernet, &EventForwarder::createNetConnectedEvent, 0, ethernetIp, "zero",
       "zero"},
      {NetAdapterType::Wireless, &EventForwarder::createNetConnectedEvent, 0, ethernetIp, wifiBasic,
       wifiSecurity},
      {NetAdapterType::Wireless, &EventForwarder::createNetReconfigEvent, 2, ethernetIp, wifiBasic,
       "zero"},
      {NetAdapterType::Ethernet, &EventForwarder::createNetDisconnectedEvent, 1, "zero", "zero",
       "zero"},
      // The network name reaches a Wi-Fi adapter's disconnected and statistics records alone.
      {NetAdapterType::Wireless, &EventForwarder::createNetDisconnectedEvent, 1, "zero",
       "(null)|(null)|(null)|0.000000|0|Office|(null)|(null)|(null)|(null)", "zero"},
      {NetAdapterType::Wireless, &EventForwarder::createNetStatsEvent, 3, "zero",
       "(null)|(null)|(null)|0.000000|0|Office|(null)|(null)|(null)|(null)", "zero"},
      {NetAdapterType::Unknown, &EventForwarder::createNetStatsEvent, 3, "zero", "zero", "zero"},
  };
  for (const Case& c : cases) {
    // Emptied for each row, so that index 0 is the record of this row and the size check catches a
    // second delivery.
    g_events.clear();
    NetAdapter adapter = Adapter(c.type);
    (m_forwarder.*c.create)(adapter);
    ASSERT_EQ(g_events.size(), 1u);
    const Seen& seen = g_events[0];
    const std::string kind = std::string(rawValue(c.type)) + " " + std::to_string(c.eventType);
    EXPECT_EQ(seen.type, c.eventType) << kind;
    EXPECT_EQ(seen.common, "Wi-Fi|C0FFEE00-0000-4000-8000-000000000001|02:00:00:00:00:01|" +
                               std::string(rawValue(c.type)))
        << kind;
    EXPECT_EQ(seen.ip, c.ip) << kind;
    EXPECT_EQ(seen.basic, c.basic) << kind;
    EXPECT_EQ(seen.security, c.security) << kind;
    // The forwarder has no source for noise, so it is 0 for Wi-Fi adapters as well.
    EXPECT_EQ(seen.signal.dot11_signal_noise, 0) << kind;
  }
}

TEST_F(EventForwarderTest, TheAdapterRecordCarriesTheModelsTextsAndZeroDriverDates) {
  NetAdapter adapter = Adapter(NetAdapterType::Ethernet);
  adapter.adapterDesc = "Ethernet";
  adapter.manufacturer = "Realtek";
  adapter.model = "USB 10/100/1000 LAN";
  m_forwarder.createNetAdapterEvent(adapter);
  ASSERT_EQ(g_adapters.size(), 1u);
  // Following the type are three empty driver texts, the two dates and the problem flag as 0|0|0,
  // an empty problem description and the address.
  EXPECT_EQ(g_adapters[0],
            "Ethernet|Realtek|USB 10/100/1000 LAN|Ethernet||||0|0|0||02:00:00:00:00:01");
  adapter.driverProblem = true;
  adapter.ipv4Ips.clear();
  m_forwarder.createNetAdapterEvent(adapter);
  // Only the third number changes, from 0 to 1; the cleared addresses are not part of an adapter
  // record.
  EXPECT_EQ(g_adapters[1],
            "Ethernet|Realtek|USB 10/100/1000 LAN|Ethernet||||0|0|1||02:00:00:00:00:01");
  // An empty set gives an empty text, never NULL.
  m_forwarder.createNetConnectedEvent(adapter);
  EXPECT_EQ(g_events.back().ip, "1010||||||||(null)");
}

TEST_F(EventForwarderTest, StatisticsCarryMeansSinceThePreviousRecordInBitsAndBytesPerSecond) {
  NetAdapter wired = Adapter(NetAdapterType::Ethernet);
  // One reading is enough for a link speed, since the mean of a single level is that level.
  // Throughput needs two byte counts and the time between them.
  wired.putRxRateBps(1e9);
  wired.putTxRateBps(1e9);
  wired.putRecvBps(1000);
  wired.putSentBps(500);
  m_now += 2s;
  // Received bytes grow by 5000 - 1000 and sent bytes by 4500 - 500, both 4000 over two seconds,
  // which makes 2000 per second.
  wired.putRecvBps(5000);
  wired.putSentBps(4500);
  m_forwarder.createNetStatsEvent(wired);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].stats.l2_rx_link_speed_bits_ps, 1000000000u);
  EXPECT_EQ(g_events[0].stats.l2_tx_link_speed_bits_ps, 1000000000u);
  EXPECT_EQ(g_events[0].stats.l2_rx_avg_bps, 2000u) << "bytes per second";
  EXPECT_EQ(g_events[0].stats.l2_tx_avg_bps, 2000u);
  EXPECT_TRUE(Zero(&g_events[0].signal, sizeof(g_events[0].signal))) << "no Wi-Fi signal";

  // Wi-Fi: signal means, and the transmit rate's megabits scaled to bits per second.
  NetAdapter wifi = Adapter(NetAdapterType::Wireless);
  wifi.putDot11SignalRssi(-60);
  wifi.putDot11SignalQuality(80);
  wifi.putDot11RxRateBps(866.7);
  wifi.putDot11TxRateBps(866.7);
  // Each signal reading holds for one second: (-60 - 70) / 2 = -65 and (80 + 60) / 2 = 70. Without
  // the second step of the clock the later readings would have no duration and no weight in the
  // mean.
  m_now += 1s;
  wifi.putDot11SignalRssi(-70);
  wifi.putDot11SignalQuality(60);
  m_now += 1s;
  m_forwarder.createNetStatsEvent(wifi);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[1].signal.dot11_rssi, -65);
  EXPECT_EQ(g_events[1].signal.dot11_signal_quality, 70);
  EXPECT_EQ(g_events[1].stats.l2_tx_link_speed_bits_ps, 866700000u);
  EXPECT_EQ(g_events[1].stats.l2_rx_link_speed_bits_ps, 866700000u);
  EXPECT_EQ(g_events[1].stats.l2_rx_avg_bps, 0u) << "no second byte count yet";

  // Without new readings the next record reports the newest reading over the time since it.
  m_now += 3s;
  m_forwarder.createNetStatsEvent(wifi);
  // The earlier -60 was trimmed by the previous record, so it no longer pulls the mean up.
  EXPECT_EQ(g_events[2].signal.dot11_rssi, -70);
  EXPECT_EQ(g_events[2].signal.dot11_signal_quality, 60);

  // An adapter of type Unknown: no link speeds, but throughput.
  NetAdapter unknown = Adapter(NetAdapterType::Unknown);
  // A rate is present here, so the 0 expected below comes from the adapter's type and not from an
  // empty counter.
  unknown.putRxRateBps(1e9);
  unknown.putRecvBps(0);
  m_now += 1s;
  unknown.putRecvBps(100);
  m_forwarder.createNetStatsEvent(unknown);
  EXPECT_EQ(g_events[3].stats.l2_rx_link_speed_bits_ps, 0u);
  EXPECT_EQ(g_events[3].stats.l2_rx_avg_bps, 100u);
}

TEST_F(EventForwarderTest, MeansThatDoNotFitTheirFieldsLeaveThemZero) {
  struct Case {
    double rssi;
    double rate;  // Mbit/s
    int32_t expectedRssi;
    uint64_t expectedRate;
  };
  // The second row lies below both ranges: -1e12 for 32 signed bits, and -5 scaled to -5,000,000
  // for an unsigned field. In the third, -59.9 is cut toward zero to -59, not rounded to -60. In
  // the last, 2e13 would fit 64 bits unscaled, but times 1,000,000 it is 2e19, above 2^64 (about
  // 1.8e19).
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0, 0},
      {-1e12, -5, 0, 0},
      {-59.9, 1.5, -59, 1500000},
      {3e9, 2e13, 0, 0},  // past 32 bits, past 64 bits once scaled
  };
  for (const Case& c : cases) {
    g_events.clear();
    NetAdapter wifi = Adapter(NetAdapterType::Wireless);
    wifi.dot11Channel = int64_t{1} << 40;
    wifi.putDot11SignalRssi(c.rssi);
    wifi.putDot11TxRateBps(c.rate);
    // Gives the readings a duration before the mean is taken.
    m_now += 1s;
    m_forwarder.createNetStatsEvent(wifi);
    // Statistics records carry no channel, so a reconfigured record is needed to see it.
    m_forwarder.createNetReconfigEvent(wifi);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].signal.dot11_rssi, c.expectedRssi) << c.rssi;
    EXPECT_EQ(g_events[0].stats.l2_tx_link_speed_bits_ps, c.expectedRate) << c.rate;
    // The channel stands between the frequency and the network name, so this text can match only
    // when it was written as 0.
    EXPECT_EQ(g_events[1].basic.find("|0|Office|") != std::string::npos, true)
        << "a channel past 32 bits is 0: " << g_events[1].basic;
  }
}

TEST_F(EventForwarderTest, AfterStopNothingIsDelivered) {
  NetAdapter adapter = Adapter(NetAdapterType::Wireless);
  // An adapter record and two network records follow, so both callbacks are covered.
  m_forwarder.stop();
  m_forwarder.createNetAdapterEvent(adapter);
  m_forwarder.createNetConnectedEvent(adapter);
  m_forwarder.createNetStatsEvent(adapter);
  EXPECT_TRUE(g_adapters.empty());
  EXPECT_TRUE(g_events.empty());
  // Null callbacks from the start put the forwarder in the same state as stop() does.
  EventForwarder none(nullptr, nullptr);
  none.createNetConnectedEvent(adapter);  // built and freed, delivered nowhere
  EXPECT_TRUE(g_events.empty());
}

}  // namespace
