// The network sources over the stand-ins and veth links of a private network namespace: the IP
// properties and interfaces the utilities read, the interface table's counters, and a simulated
// Wi-Fi adapter through the C entry points, from its description to its statistics.
#include <CoreWLAN/CoreWLAN.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iokit/Control.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Pelmora.h"
#include "Common/ioRegistry.h"
#include "Common/systemQueries.h"
#include "Common/testLog.h"
#include "NetworkEvents/netDeviceUtils.h"
#include "NetworkEvents/netIPUtils.h"
#include "corewlan/Control.h"
#include "systemconfiguration/Control.h"
#include "testSupport/netNamespace.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace {

using namespace Pelmora;
using telemetry::testing::NetNamespace;
namespace sc = platform::systemconfiguration::control;
namespace wlan = platform::corewlan::control;

const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new telemetry::testing::NetNamespaceEnvironment);

void Ip(const std::vector<std::string>& arguments) {
  std::string output;
  ASSERT_TRUE(NetNamespace::Ip(arguments, &output)) << output;
}

void Pair(const std::string& a, const std::string& macA, const std::string& b,
          const std::string& macB) {
  Ip({"link", "add", a, "address", macA, "type", "veth", "peer", "name", b, "address", macB});
  Ip({"link", "set", a, "up"});
  Ip({"link", "set", b, "up"});
}

TEST(NetworkUtilities, IpPropertiesOfALinkFromItsStateAndItsService) {
  TLM_REQUIRE_NET_NAMESPACE();
  sc::Reset();
  Pair("p0", "02:00:00:00:40:01", "p1", "02:00:00:00:40:02");
  NetIPUtils ip;
  EXPECT_TRUE(telemetry::testing::WaitFor([&] { return ip.isLinkActive("p0"); }));
  EXPECT_FALSE(ip.isLinkActive("p9"));

  Ip({"addr", "add", "169.254.12.34/16", "dev", "p0"});
  Ip({"-6", "addr", "flush", "dev", "p0"});
  auto prop = ip.getIpProp("p0");
  ASSERT_TRUE(prop);
  EXPECT_TRUE(prop->v4Enabled);
  EXPECT_EQ(prop->v4Ips, (std::set<std::string>{"169.254.12.34"}));
  EXPECT_FALSE(prop->connected) << "link-local only";

  Ip({"addr", "flush", "dev", "p0"});
  Ip({"addr", "add", "2001:db8::5/64", "dev", "p0"});
  prop = ip.getIpProp("p0");
  ASSERT_TRUE(prop);
  EXPECT_TRUE(prop->v4Ips.empty());
  EXPECT_THAT(prop->v6Ips, ::testing::Contains("2001:db8::5"));
  EXPECT_TRUE(prop->connected) << "through the global IPv6 address";

  sc::SetProtocolEnabled("p0", "IPv6", false);
  prop = ip.getIpProp("p0");
  EXPECT_TRUE(prop->v6Ips.empty()) << "a disabled protocol gives no addresses";
  EXPECT_FALSE(prop->connected);
  sc::SetServiceExists("p0", false);
  EXPECT_FALSE(ip.getIpProp("p0")) << "no service: none";
  Ip({"link", "set", "p1", "down"});
  // The kernel tells of the lost carrier a moment later.
  EXPECT_TRUE(telemetry::testing::WaitFor([&] { return !ip.isLinkActive("p0"); }));
  Ip({"link", "del", "p0"});
  sc::Reset();
}

TEST(NetworkUtilities, InterfacesAndTheirCountersAsTheEnumerationSeesThem) {
  TLM_REQUIRE_NET_NAMESPACE();
  sc::Reset();
  Pair("q0", "02:00:00:00:50:01", "q1", "02:00:00:00:50:02");
  sc::SetInterfaceType("q1", "IEEE80211");
  std::map<std::string, std::string> found;
  for (const NetInterface& interface : NetInterfaceUtils().getInterfaces()) {
    found[interface.bsdName] = std::string(rawValue(interface.interfaceType)) + "|" +
                               interface.physAddr.value_or("-") + "|" +
                               interface.description.value_or("-");
  }
  EXPECT_EQ(found.count("lo"), 0u);
  EXPECT_EQ(found["q0"], "Ethernet|02:00:00:00:50:01|Ethernet");
  EXPECT_EQ(found["q1"], "Wireless|02:00:00:00:50:02|Wi-Fi");
  sc::SetInterfaceType("q1", "Bridge");
  for (const NetInterface& interface : NetInterfaceUtils().getInterfaces()) {
    EXPECT_NE(interface.bsdName, "q1") << "another type is no adapter";
  }

  // The interface table: a veth's speed and byte counters.
  Ip({"addr", "add", "10.9.5.2/24", "dev", "q0"});
  Ip({"addr", "add", "10.9.5.3/24", "dev", "q1"});
  const auto table = system::interfaceTable();
  ASSERT_TRUE(table);
  std::map<std::string, system::InterfaceRow> rows;
  for (const auto& data : *table) {
    ASSERT_TRUE(data);
    rows[data->name] = *data;
  }
  ASSERT_EQ(rows.count("q0"), 1u);
  EXPECT_EQ(rows["q0"].lineSpeed, 10'000'000'000u) << "a veth reports 10 Gbit/s";
  EXPECT_EQ(rows["lo"].lineSpeed, 0u);
  NetStatsUtils stats;
  const auto q0 = stats.getStatsProp("q0");
  ASSERT_TRUE(q0);
  EXPECT_EQ(q0->rxLinkRate, 10'000'000'000u);
  // A link just up sends of its own accord (IPv6 solicitations and reports), so the count
  // read between two readings of the table lies between theirs.
  const auto later = system::interfaceTable();
  ASSERT_TRUE(later);
  uint64_t sentLater = 0;
  for (const auto& data : *later) {
    if (data && data->name == "q0") {
      sentLater = data->sentBytes;
    }
  }
  EXPECT_GE(q0->obytes, rows["q0"].sentBytes);
  EXPECT_LE(q0->obytes, sentLater);
  Ip({"link", "del", "q0"});
  sc::Reset();
}

// The records of the host's two callbacks, copied during the calls.
struct Records {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> adapters;   // "description|maker|model|type|address"
  std::vector<net_event_l2_t> events;  // texts cleared: only numbers are kept
  std::vector<std::map<std::string, std::string>> texts;

  static Records& Get() {
    static Records records;
    return records;
  }
  bool WaitFor(std::function<bool()> done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
};

std::string Text(const char* text) {
  return text != nullptr ? text : "(null)";
}

void OnAdapter(device_network_adapter_t* a) {
  Records& r = Records::Get();
  std::lock_guard lock(r.mutex);
  r.adapters.push_back(Text(a->nic_description) + "|" + Text(a->nic_manufacturer) + "|" +
                       Text(a->nic_model) + "|" + Text(a->nic_type) + "|" +
                       Text(a->physical_address));
  r.changed.notify_all();
}

// Only the Wi-Fi adapter's events.
void OnEvent(net_event_l2_t* e) {
  if (Text(e->common_info.physical_address) != "02:00:00:00:60:01") {
    return;
  }
  Records& r = Records::Get();
  std::lock_guard lock(r.mutex);
  r.texts.push_back({{"address", Text(e->common_info.physical_address)},
                     {"type", Text(e->common_info.nic_type)},
                     {"ipv4", Text(e->ip_info.ipv4_addresses)},
                     {"mode", Text(e->dot11_basic_info.dot11_mode)},
                     {"modes", Text(e->dot11_basic_info.dot11_available_modes)},
                     {"ssid", Text(e->dot11_basic_info.dot11_ssid)},
                     {"security", Text(e->dot11_security_info.dot11_security_standard)}});
  r.events.push_back(*e);
  r.changed.notify_all();
}

TEST(NetworkSources, ASimulatedWiFiAdapterFromItsDescriptionToItsStatistics) {
  TLM_REQUIRE_NET_NAMESPACE();
  telemetry::testing::TestRoot root;
  Pelmora::testing::UnifiedLogCapture log;
  sc::Reset();
  wlan::Reset();
  platform::iokit::control::Reset();
  Pair("w0", "02:00:00:00:60:01", "w1", "02:00:00:00:60:02");
  Ip({"addr", "add", "10.9.6.2/24", "dev", "w0"});
  sc::SetInterfaceType("w0", "IEEE80211");
  sc::SetServiceExists("w1", false);  // the peer is no adapter of interest
  wlan::SetInterface({.name = "w0",
                      .ssid = "Office",
                      .phyMode = kCWPHYMode11ac,
                      .security = kCWSecurityWPA2Personal,
                      .channel = wlan::Channel{36, kCWChannelBand5GHz},
                      .rssi = -60,
                      .transmitRate = 866.7});
  telemetry::testing::WriteScript(
      root.Under(SystemProfiler::commandPath),
      R"(echo '{"SPAirPortDataType":[{"spairport_airport_interfaces":[)"
      R"({"_name":"w0","spairport_supported_phymodes":"802.11 a/n/ac"}]}]}')");
  // The adapter's maker and model come from a controller given to the registry.
  CFMutableDictionaryRef properties = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(properties, CFSTR("IOModel"), CFSTR("AirPort Extreme"));
  CFDictionarySetValue(properties, CFSTR("IOVendor"), CFSTR("Maker"));
  platform::iokit::control::EntrySpec controller;
  controller.classes = {"IOEthernetController", "IOService"};
  controller.properties = properties;
  ASSERT_TRUE(platform::iokit::control::SetInterfaceParent(
      "w0", platform::iokit::control::AddEntry(controller)));
  CFRelease(properties);

  Records& records = Records::Get();
  registerNetEventsCallback(OnAdapter, OnEvent, 3600, 0.4, 0.3, 0.1);
  ASSERT_TRUE(records.WaitFor([&] { return !records.events.empty(); }));
  {
    std::lock_guard lock(records.mutex);
    EXPECT_THAT(records.adapters,
                ::testing::Contains("Wi-Fi|Maker|AirPort Extreme|Wireless|02:00:00:00:60:01"));
    const net_event_l2_t& connected = records.events[0];
    EXPECT_EQ(connected.event_type, NET_EVENT_L2_CONNECTED);
    const auto& t = records.texts[0];
    EXPECT_EQ(t.at("address"), "02:00:00:00:60:01");
    EXPECT_EQ(t.at("type"), "Wireless");
    EXPECT_EQ(t.at("ipv4"), "10.9.6.2");
    EXPECT_EQ(t.at("mode"), "802.11ac");
    EXPECT_EQ(t.at("modes"), "802.11a,802.11n,802.11ac");
    EXPECT_EQ(t.at("ssid"), "Office");
    EXPECT_EQ(t.at("security"), "WPA2 Personal");
    EXPECT_EQ(connected.dot11_basic_info.dot11_channel, 36);
    EXPECT_EQ(connected.dot11_basic_info.dot11_frequency, 5.0f);
    EXPECT_EQ(connected.dot11_stats_info.dot11_rssi, -60);
    EXPECT_EQ(connected.dot11_stats_info.dot11_signal_quality, 80);
  }
  // A weaker signal from now on: the statistics record's mean covers both readings.
  wlan::SetInterface({.name = "w0",
                      .ssid = "Office",
                      .phyMode = kCWPHYMode11ac,
                      .security = kCWSecurityWPA2Personal,
                      .channel = wlan::Channel{36, kCWChannelBand5GHz},
                      .rssi = -110,
                      .transmitRate = 866.7});
  ASSERT_TRUE(records.WaitFor([&] {
    for (const net_event_l2_t& e : records.events) {
      if (e.event_type == NET_EVENT_L2_STATISTICS && e.dot11_stats_info.dot11_rssi < -60) {
        return true;
      }
    }
    return false;
  }));
  unregisterNetEventsCallback();
  Ip({"link", "del", "w0"});
  std::lock_guard lock(records.mutex);
  for (size_t i = 0; i < records.events.size(); ++i) {
    const net_event_l2_t& e = records.events[i];
    if (e.event_type != NET_EVENT_L2_STATISTICS) {
      continue;
    }
    EXPECT_EQ(records.texts[i].at("ssid"), "Office");
    EXPECT_EQ(e.l2_stats_info.l2_tx_link_speed_bits_ps, 866'700'000u) << "Mbit/s scaled to bits";
    EXPECT_EQ(e.l2_stats_info.l2_rx_link_speed_bits_ps, 866'700'000u);
    EXPECT_GE(e.dot11_stats_info.dot11_rssi, -110);
    EXPECT_LE(e.dot11_stats_info.dot11_rssi, -60);
    EXPECT_GE(e.dot11_stats_info.dot11_signal_quality, 0) << "never below 0 at -110 dBm";
    EXPECT_LE(e.dot11_stats_info.dot11_signal_quality, 80);
    EXPECT_EQ(e.ip_info.ipv4_addresses, nullptr) << "statistics carry no IP part";
  }
  sc::Reset();
  wlan::Reset();
  platform::iokit::control::Reset();
}

}  // namespace
