// The adapter enumeration over fakes of its six utilities: what each update writes into the
// model and the outcomes it answers.
#include "NetworkEvents/netAdapterUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "NetworkEvents/networkFakes.h"

namespace {

using namespace Pelmora;
using Pelmora::testing::FakeNetworkPlatform;

constexpr uint32_t kInvalid = 2;
constexpr uint32_t kUnchanged = 16;
constexpr uint32_t kChanged = 64;

class NetworkEventsAdapterUtilsTest : public ::testing::Test {
 protected:
  FakeNetworkPlatform m_platform;
  NetAdapterUtils m_utils = m_platform.utils();
};

TEST_F(NetworkEventsAdapterUtilsTest, TheEnumerationRefreshesTheCachesAndAnswersFromItsLastList) {
  m_platform.interfaces->list = {
      {"en0", NetAdapterType::Ethernet, "Ethernet", "02:00:00:00:00:01"},
      {"en1", NetAdapterType::Wireless, std::nullopt, std::nullopt},
      {"en0", NetAdapterType::Ethernet, "Ethernet", "02:00:00:00:00:09"}};
  EXPECT_THAT(m_utils.retrieveAdapters(), ::testing::UnorderedElementsAre("en0", "en1"));
  EXPECT_EQ(m_platform.devices->refreshes, 1);
  EXPECT_EQ(m_platform.dot11->refreshes, 1);
  EXPECT_EQ(m_utils.getPhysAddr("en0"), "02:00:00:00:00:09") << "a later entry replaces";
  EXPECT_EQ(m_utils.getPhysAddr("en1"), std::nullopt);
  m_platform.interfaces->list.clear();
  EXPECT_EQ(m_utils.getPhysAddr("en0"), "02:00:00:00:00:09") << "until the next enumeration";
  EXPECT_TRUE(m_utils.retrieveAdapters().empty());
  EXPECT_EQ(m_utils.getPhysAddr("en0"), std::nullopt);
}

TEST_F(NetworkEventsAdapterUtilsTest, DeviceDataOutcomes) {
  NetAdapter adapter("en0");
  EXPECT_EQ(m_utils.updateAdapterInfo(adapter).deviceInfo, kInvalid) << "not enumerated";
  EXPECT_EQ(adapter.adapterType, NetAdapterType::Unknown);

  m_platform.interfaces->list = {
      {"en0", NetAdapterType::Ethernet, "Ethernet", "02:00:00:00:00:01"}};
  m_platform.devices->props["en0"] = {"I210", "Intel"};
  m_utils.retrieveAdapters();
  const NetAdapterUpdateResults first = m_utils.updateAdapterInfo(adapter);
  EXPECT_EQ(first.deviceInfo, kChanged);
  EXPECT_EQ(first.connection | first.properties | first.stats, 0u);
  EXPECT_EQ(adapter.physAddr, "02:00:00:00:00:01");
  EXPECT_EQ(adapter.adapterType, NetAdapterType::Ethernet);
  EXPECT_EQ(adapter.adapterDesc, "Ethernet");
  EXPECT_EQ(adapter.model, "I210");
  EXPECT_EQ(adapter.manufacturer, "Intel");
  EXPECT_EQ(m_utils.updateAdapterInfo(adapter).deviceInfo, kUnchanged);

  m_platform.devices->props["en0"] = {"I210", "Intel Corporation"};
  EXPECT_EQ(m_utils.updateAdapterInfo(adapter).deviceInfo, kChanged | kUnchanged);
  // An address that goes empty is stored and makes the word Invalid; no address says nothing.
  m_platform.interfaces->list = {{"en0", NetAdapterType::Ethernet, std::nullopt, ""}};
  m_utils.retrieveAdapters();
  EXPECT_EQ(m_utils.updateAdapterInfo(adapter).deviceInfo, kInvalid | kUnchanged);
  EXPECT_EQ(adapter.physAddr, "");
  m_platform.interfaces->list = {{"en0", NetAdapterType::Unknown, std::nullopt, std::nullopt}};
  m_platform.devices->props.clear();
  m_utils.retrieveAdapters();
  EXPECT_EQ(m_utils.updateAdapterInfo(adapter).deviceInfo, kInvalid) << "type Unknown";
  EXPECT_EQ(adapter.adapterType, NetAdapterType::Ethernet);
}

TEST_F(NetworkEventsAdapterUtilsTest, AConnectionBeginsWithANewBreadcrumbAndEndsResettingItsFields) {
  NetAdapter adapter("en0");
  auto& ip = *m_platform.ip;
  ip.linkActive["en0"] = false;
  auto result = m_utils.updateConnectionInfo(adapter);
  EXPECT_EQ(result.connection, kUnchanged);
  EXPECT_EQ(result.properties, 0u);

  ip.linkActive["en0"] = true;
  ip.props["en0"] = IpProp{true, {"10.0.0.2"}, true, {"fe80::1", "2001:db8::2"}, true};
  result = m_utils.updateConnectionInfo(adapter);
  EXPECT_EQ(result.connection, kChanged);
  EXPECT_EQ(result.properties, kChanged);
  EXPECT_TRUE(adapter.connected);
  EXPECT_THAT(adapter.connectionBreadcrumb,
              ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                      "[0-9A-F]{12}"));
  const std::string breadcrumb = adapter.connectionBreadcrumb;
  EXPECT_EQ(adapter.ipv4Ips, (std::set<std::string>{"10.0.0.2"}));
  EXPECT_TRUE(adapter.ipv6Enabled);

  result = m_utils.updateConnectionInfo(adapter);
  EXPECT_EQ(result.connection, kUnchanged);
  EXPECT_EQ(result.properties, kUnchanged) << "nothing new: no breadcrumb outcome either";
  ip.props["en0"]->v4Ips = {"10.0.0.2", "10.0.0.3"};
  result = m_utils.updateConnectionInfo(adapter);
  EXPECT_EQ(result.properties, kChanged | kUnchanged);
  EXPECT_EQ(adapter.connectionBreadcrumb, breadcrumb);

  // Only link-local addresses: not connected; the fields reset, the breadcrumb kept.
  adapter.ipv4DhcpServer = "10.0.0.1";
  adapter.ipv6Gateways = {"fe80::1"};
  ip.props["en0"] = IpProp{true, {"169.254.12.34"}, false, {}, false};
  result = m_utils.updateConnectionInfo(adapter);
  EXPECT_EQ(result.connection, kChanged);
  EXPECT_EQ(result.properties, 0u);
  EXPECT_FALSE(adapter.connected);
  EXPECT_TRUE(adapter.ipv4Ips.empty());
  EXPECT_FALSE(adapter.ipv4Enabled);
  EXPECT_TRUE(adapter.ipv4DhcpServer.empty());
  EXPECT_TRUE(adapter.ipv6Gateways.empty());
  EXPECT_EQ(adapter.connectionBreadcrumb, breadcrumb);

  // No service for the interface at all.
  ip.props.erase("en0");
  EXPECT_EQ(m_utils.updateConnectionInfo(adapter).connection, kUnchanged);
  // A second connection has another breadcrumb.
  ip.props["en0"] = IpProp{true, {"10.0.0.2"}, false, {}, true};
  m_utils.updateConnectionInfo(adapter);
  EXPECT_NE(adapter.connectionBreadcrumb, breadcrumb);
}

TEST_F(NetworkEventsAdapterUtilsTest, ARoamEmptiesTheWiFiCountersBeforeTheNewSample) {
  using namespace std::chrono_literals;
  CounterTime now{std::chrono::hours(2)};
  NetAdapter adapter("en1", [&] { return now; });
  auto& dot11 = *m_platform.dot11;
  EXPECT_EQ(m_utils.updateWifiInfo(adapter).properties, 0u) << "unknown to the Wi-Fi utility";
  dot11.basic["en1"] =
      Dot11BasicProps{5.0f,     NetDot11Mode::ac,   NetDot11SecurityStandard::Wpa2Personal,
                      "Office", {NetDot11Mode::ac}, 36};
  dot11.stats["en1"] = Dot11StatsProps{-60, 80, 866.7};
  auto result = m_utils.updateWifiInfo(adapter);
  EXPECT_EQ(result.properties, kChanged);
  EXPECT_EQ(result.stats, kChanged);
  now += 1s;
  EXPECT_EQ(m_utils.updateWifiInfo(adapter).properties, kUnchanged);
  now += 1s;

  // Another channel: the readings of the old one are gone before the new sample comes.
  dot11.basic["en1"]->channel = 149;
  dot11.stats["en1"]->rssi = -40;
  dot11.stats["en1"]->rate = 400;
  result = m_utils.updateWifiInfo(adapter);
  EXPECT_EQ(result.properties, kChanged | kUnchanged);
  EXPECT_EQ(adapter.dot11Channel, 149);
  now += 1s;
  for (LevelCounter* counter : {&adapter.dot11SignalRssi, &adapter.dot11TxRateBps}) {
    const auto mean = counter->read();
    ASSERT_TRUE(mean);
    EXPECT_DOUBLE_EQ(mean->interval, 1) << "from the new sample on";
  }
  EXPECT_DOUBLE_EQ(adapter.dot11SignalRssi.read()->value, -40);
  EXPECT_DOUBLE_EQ(adapter.dot11RxRateBps.read()->value, 400) << "the transmit rate, both ways";
  dot11.stats.erase("en1");
  EXPECT_EQ(m_utils.updateWifiInfo(adapter).stats, 0u);
}

TEST_F(NetworkEventsAdapterUtilsTest, StatisticsFeedTheCountersOfWiredAndWiFiAdaptersOnly) {
  m_platform.stats->props["en0"] = StatsProp{1000000000, 1000000000, 5000, 6000};
  m_platform.dot11->stats["en0"] = Dot11StatsProps{-60, 80, 300};
  NetAdapter unknown("en0");
  EXPECT_EQ(m_utils.updateStatsInfo(unknown).stats, 0u);
  EXPECT_EQ(m_platform.stats->asked, 0) << "nothing is asked for an adapter of type Unknown";

  NetAdapter wired("en0");
  wired.adapterType = NetAdapterType::Ethernet;
  EXPECT_EQ(m_utils.updateStatsInfo(wired).stats, kChanged);
  EXPECT_TRUE(wired.rxRateBps.hasReadings());
  EXPECT_TRUE(wired.txRateBps.hasReadings());
  EXPECT_FALSE(wired.dot11SignalRssi.hasReadings()) << "no Wi-Fi sample for a wired adapter";

  NetAdapter wifi("en0");
  wifi.adapterType = NetAdapterType::Wireless;
  m_platform.stats->props.clear();
  EXPECT_EQ(m_utils.updateStatsInfo(wifi).stats, kChanged) << "the Wi-Fi sample alone";
  EXPECT_FALSE(wifi.rxRateBps.hasReadings());
  EXPECT_TRUE(wifi.dot11TxRateBps.hasReadings());
  m_platform.dot11->stats.clear();
  EXPECT_EQ(m_utils.updateStatsInfo(wifi).stats, 0u);
}

TEST_F(NetworkEventsAdapterUtilsTest, TheWatcherIsStartedAndStoppedThroughIt) {
  std::vector<std::string> heard;
  m_utils.startListeningNetworkEvent(
      [&](const std::string& name, NetNotifTypeFlag) { heard.push_back(name); });
  ASSERT_TRUE(m_platform.watcher->handler);
  m_platform.watcher->handler("en0", NetNotifTypeFlag::ConnectionChange);
  m_utils.stopListeningNetworkEvent();
  EXPECT_EQ(m_platform.watcher->stops, 1);
  EXPECT_THAT(heard, ::testing::ElementsAre("en0"));
}

}  // namespace
