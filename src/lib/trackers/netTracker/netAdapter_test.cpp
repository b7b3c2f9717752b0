#include "trackers/netTracker/netAdapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "trackers/netTracker/netAdapterTesting.h"
#include "trackers/netTracker/valueCounter.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetAdapter;
using testing::Ipv4;
using testing::Ipv6;
using testing::Mac;

class BiasGuard {
 public:
  explicit BiasGuard(double bias) { NetAdapter::s_dot11SignalRssiBias = bias; }
  ~BiasGuard() { NetAdapter::s_dot11SignalRssiBias = 0; }
};

// Forwarders are only compared by address here: a stand-in object is enough.
std::shared_ptr<Forwarder> FakeForwarderPtr() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<Forwarder>(owner, reinterpret_cast<Forwarder*>(owner.get()));
}

TEST(NetAdapterSignal, ConvertsBetweenRssiAndQualityWithTheBias) {
  struct Case {
    double bias;
    double rssi;
    double quality;
  };
  for (const Case& c : std::vector<Case>{
           {0, -60, 50}, {10, -60, 66}, {0, -20, 100}, {0, -100, 0}, {0, -30, 100}, {0, -90, 0}}) {
    BiasGuard bias(c.bias);
    EXPECT_EQ(NetAdapter::QualityFromRssi(c.rssi), c.quality) << c.rssi << " bias " << c.bias;
  }
  for (const Case& c : std::vector<Case>{{0, -60, 50}, {20, -50, 100}, {20, -90, 0}, {0, -30, 120}}) {
    BiasGuard bias(c.bias);
    EXPECT_EQ(NetAdapter::RssiFromQuality(c.quality), c.rssi) << c.quality << " bias " << c.bias;
  }
}

TEST(NetAdapterBss, ReadsTheWpsFactsOfTheVendorElement) {
  struct Case {
    const char* what;
    std::vector<uint8_t> elements;
    bool enabled;
    NetDot11WpsModes modes;
  };
  const std::vector<Case> cases = {
      {"no elements", {}, false, {}},
      {"WPS type 4 is not taken", {221, 8, 0x00, 0x50, 0xF2, 0x04, 0, 0, 0x0F, 0}, false, {}},
      {"privacy and push button",
       {0, 2, 'a', 'b', 221, 8, 0x00, 0x50, 0xF2, 0x02, 0, 0, 0x09, 0},
       true,
       NetDot11WpsModes(0x09)},
      {"privacy alone does not enable", {221, 8, 0x00, 0x50, 0xF2, 0x02, 0, 0, 0x01, 0}, false,
       NetDot11WpsMode::Privacy},
      {"only the low four bits", {221, 8, 0x00, 0x50, 0xF2, 0x02, 0, 0, 0xF4, 0}, true,
       NetDot11WpsMode::Pin},
      {"too short a vendor element", {221, 6, 0x00, 0x50, 0xF2, 0x02, 0, 0x0F}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNetAdapter adapter;
    const auto result = adapter.ParseBssInfoElements(c.elements.size(), c.elements.data());
    EXPECT_EQ(adapter.m_dot11BssWpsEnabled, c.enabled);
    EXPECT_EQ(adapter.m_dot11BssWpsModes, c.modes);
    EXPECT_TRUE(result.connectedProps.test(TlmPutFlag::Changed));
    EXPECT_TRUE(result.device.none());
    // The same elements again change nothing.
    const auto again = adapter.ParseBssInfoElements(c.elements.size(), c.elements.data());
    EXPECT_EQ(again.connectedProps, TlmPutFlags(TlmPutFlag::Unchanged));
  }
}

TEST(NetAdapterBss, MalformedElementsAreAnErrorAndChangeNothing) {
  FakeNetAdapter adapter;
  const std::vector<uint8_t> good = {221, 8, 0x00, 0x50, 0xF2, 0x02, 0, 0, 0x0A, 0};
  adapter.ParseBssInfoElements(good.size(), good.data());
  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>{0, 2, 'a', 'b', 221}, std::vector<uint8_t>{0, 5, 'a', 'b'}}) {
    const auto result = adapter.ParseBssInfoElements(bad.size(), bad.data());
    EXPECT_EQ(result.device, TlmPutFlags(TlmPutFlag::Error));
    EXPECT_EQ(result.connectedState, TlmPutFlags(TlmPutFlag::Error));
    EXPECT_EQ(result.connectedProps, TlmPutFlags(TlmPutFlag::Error));
    EXPECT_TRUE(result.stats.none());
    EXPECT_EQ(adapter.m_dot11BssWpsEnabled, true);
    EXPECT_EQ(adapter.m_dot11BssWpsModes, NetDot11WpsModes(0x0A));
  }
}

TEST(NetAdapterReset, ClearsTheChosenProtocolAndReportsWhatHeldSomething) {
  FakeNetAdapter adapter;
  adapter.m_ipv4Addresses = {Ipv4(10, 1, 2, 3, 24), Ipv4(10, 1, 2, 4, 24)};
  adapter.m_ipv4Gateways = {Ipv4(10, 1, 2, 1)};
  adapter.m_ipv6Addresses = {Ipv6({0xfe, 0x80})};
  const auto first = adapter.ResetConnected(NetResetConnectionFlag::Ipv4);
  EXPECT_EQ(first.connectedProps, TlmPutFlag::Changed | TlmPutFlag::Unchanged);
  EXPECT_TRUE(adapter.m_ipv4Addresses.empty());
  EXPECT_TRUE(adapter.m_ipv4Gateways.empty());
  EXPECT_EQ(adapter.m_ipv6Addresses.size(), 1u);
  const auto second = adapter.ResetConnected(NetResetConnectionFlag::Ipv4);
  EXPECT_EQ(second.connectedProps, TlmPutFlags(TlmPutFlag::Unchanged));
  EXPECT_TRUE(second.device.none() && second.connectedState.none() && second.stats.none());
}

TEST(NetAdapterReset, BothProtocolsRestartEveryAccumulator) {
  FakeNetAdapter adapter;
  const auto fwd = FakeForwarderPtr();
  adapter.m_sentBytes = 100;
  ASSERT_TRUE(adapter.AddForwarderStats(fwd, 60s));
  auto& stats = **adapter.GetForwarderStats(fwd);
  stats.m_gatherDue = true;
  stats.m_signalQuality.Append(50);
  stats.m_rxBytes.Add(5, NetAdapter::Clock::now());
  adapter.m_dot11SignalQuality = 70;
  adapter.m_dot11Rssi = -40;
  const auto before = NetAdapter::Clock::now();
  adapter.ResetConnected(NetResetConnectionFlag::Ipv4 | NetResetConnectionFlags(NetResetConnectionFlag::Ipv6));
  EXPECT_FALSE(stats.m_gatherDue);
  EXPECT_GE(stats.m_nextGatherTime, before + 60s);
  EXPECT_TRUE(stats.m_signalQuality.Empty());
  EXPECT_TRUE(stats.m_rxBytes.Empty());
  EXPECT_TRUE(stats.m_txBytes.Empty());
  EXPECT_EQ(adapter.m_dot11SignalQuality, 0u);
  EXPECT_EQ(adapter.m_dot11Rssi, 0);
}

TEST(NetAdapterStats, AccumulatorsAreKeptPerForwarder) {
  FakeNetAdapter adapter;
  adapter.m_receivedBytes = 1000;
  const auto a = FakeForwarderPtr();
  const auto b = FakeForwarderPtr();
  EXPECT_FALSE(adapter.GetForwarderStats(a));
  EXPECT_EQ(adapter.GetForwarderStats(a).error(), TlmStatus::NotFound);
  EXPECT_TRUE(adapter.AddForwarderStats(a, 60s));
  EXPECT_FALSE(adapter.AddForwarderStats(a, 60s));
  EXPECT_TRUE(adapter.AddForwarderStats(b, 10s));
  const auto firstDue = (*adapter.GetForwarderStats(a))->m_nextGatherTime;
  EXPECT_TRUE(adapter.AddForwarderStats(a, 120s));
  EXPECT_GT((*adapter.GetForwarderStats(a))->m_nextGatherTime, firstDue);
  ASSERT_EQ(adapter.m_forwarderStats.size(), 2u);
  // The received window starts from the baseline; the sent one stays empty (count 0).
  const auto& stats = **adapter.GetForwarderStats(a);
  EXPECT_EQ(stats.m_rxBytes.m_firstCount, 1000u);
  EXPECT_TRUE(stats.m_txBytes.Empty());

  adapter.m_connected = true;
  EXPECT_EQ(adapter.CalcGatherDuePeriod(), (*adapter.GetForwarderStats(b))->m_nextGatherTime);
  adapter.m_connected = false;
  EXPECT_EQ(adapter.CalcGatherDuePeriod(), NetAdapter::TimePoint::max());

  EXPECT_TRUE(adapter.RemoveForwarderStats(b));
  EXPECT_FALSE(adapter.RemoveForwarderStats(b));
  EXPECT_EQ(adapter.m_forwarderStats.size(), 1u);
}

TEST(NetAdapterStats, GatherMarksOnlyAccumulatorsWhoseTimeHasCome) {
  FakeNetAdapter adapter;
  const auto a = FakeForwarderPtr();
  const auto b = FakeForwarderPtr();
  adapter.AddForwarderStats(a, 10s);
  adapter.AddForwarderStats(b, 100s);
  const auto later = NetAdapter::Clock::now() + 50s;
  adapter.GatherForwarderStats(later);
  EXPECT_TRUE((*adapter.GetForwarderStats(a))->m_gatherDue);
  EXPECT_EQ((*adapter.GetForwarderStats(a))->m_nextGatherTime, later + 10s);
  EXPECT_FALSE((*adapter.GetForwarderStats(b))->m_gatherDue);
  adapter.ResetStatsGatherPeriod();
  EXPECT_FALSE((*adapter.GetForwarderStats(a))->m_gatherDue);
}

TEST(NetAdapterStats, AByteWindowRestartsWhenTheCounterGoesBack) {
  NetAdapter::ByteWindow window;
  const auto t0 = NetAdapter::Clock::now();
  window.Add(500, t0);
  window.Add(900, t0 + 2s);
  EXPECT_EQ(window.m_firstCount, 500u);
  EXPECT_EQ(window.m_lastCount, 900u);
  window.Add(100, t0 + 3s);
  EXPECT_EQ(window.m_firstCount, 100u);
  EXPECT_EQ(window.m_firstTime, NetAdapter::ByteWindow::ToTicks(t0 + 3s));
  EXPECT_EQ(window.m_lastCount, 0u);
  EXPECT_EQ(window.m_lastTime, NetAdapter::ByteWindow::kUnsetTime);
}

TEST(NetAdapterStats, CopiesAreDeep) {
  FakeNetAdapter adapter;
  adapter.m_description = "en0";
  adapter.m_ipv4Addresses = {Ipv4(10, 0, 0, 2, 8)};
  adapter.AddForwarderStats(FakeForwarderPtr(), 10s);
  adapter.m_forwarderStats.front().second.m_rssi.Append(-50);
  FakeNetAdapter copy = adapter;
  copy.m_forwarderStats.front().second.m_rssi.Append(-60);
  copy.m_ipv4Addresses.clear();
  EXPECT_EQ(adapter.m_forwarderStats.front().second.m_rssi.Size(), 1u);
  EXPECT_EQ(adapter.m_ipv4Addresses.size(), 1u);
  EXPECT_EQ(copy.m_forwarderStats.front().first, adapter.m_forwarderStats.front().first);
}

TEST(ValueCounter, FoldsIntoTheTimeWeightedMeanWhenFull) {
  ValueCounter<uint32_t> counter;
  const auto t0 = NetAdapter::Clock::now();
  for (int i = 0; i < 10; ++i) {
    counter.Append(i < 5 ? 10 : 30, t0 + std::chrono::seconds(i));
  }
  EXPECT_EQ(counter.Size(), 10u);
  // Ten samples, one second each except the last, which lasts until the eleventh at 10 s.
  counter.Append(99, t0 + 10s);
  ASSERT_EQ(counter.Size(), 1u);
  EXPECT_EQ(counter.Samples().front().m_value, 20u);
  EXPECT_EQ(counter.Samples().front().m_time, t0);
}

TEST(ValueCounter, FoldOfSamplesWithoutSpanIsTheirPlainMean) {
  ValueCounter<int32_t> counter(3);
  const auto t0 = NetAdapter::Clock::now();
  counter.Append(-40, t0);
  counter.Append(-50, t0);
  counter.Append(-61, t0);
  ASSERT_EQ(counter.Size(), 1u);
  EXPECT_EQ(counter.Samples().front().m_value, -50);
}

TEST(ValueCounter, PeriodAverageWeighsEachValueByItsWholeSeconds) {
  ValueCounter<uint32_t> counter;
  EXPECT_EQ(counter.TakePeriodAverage(), 0);
  const auto t0 = NetAdapter::Clock::now();
  counter.Append(40, t0);
  EXPECT_EQ(counter.TakePeriodAverage(t0 + 5s), 40);
  counter.Append(80, t0 + 10s);
  counter.Append(60, t0 + 20s);
  EXPECT_DOUBLE_EQ(counter.TakePeriodAverage(t0 + 30s), 60);
  // Only the newest sample is left, so the next period starts from it.
  ASSERT_EQ(counter.Size(), 1u);
  EXPECT_EQ(counter.Samples().front().m_value, 60u);
  EXPECT_EQ(counter.Samples().front().m_time, t0 + 20s);
}

TEST(ValueCounter, PeriodShorterThanASecondGivesThePlainMean) {
  ValueCounter<uint64_t> counter;
  const auto t0 = NetAdapter::Clock::now();
  counter.Append(100, t0);
  counter.Append(200, t0 + 300ms);
  const double average = counter.TakePeriodAverage(t0 + 900ms);
  EXPECT_TRUE(std::isfinite(average));
  EXPECT_DOUBLE_EQ(average, 150);
  EXPECT_EQ(counter.Size(), 1u);
}

TEST(NetTypes, PrintTheirNames) {
  EXPECT_EQ(fmt::format("{}", NetDot11Mode::Dot11ax), "802.11ax");
  EXPECT_EQ(fmt::format("{}", static_cast<NetDot11Mode>(10)), "<unknown>");
  EXPECT_EQ(fmt::format("{}", NetWifiGen::WiFi6E), "Wi-Fi 6E");
  EXPECT_EQ(fmt::format("{}", NetDot11AuthAlgo::Wpa3Enterprise192), "WPA3 Enterprise 192");
  EXPECT_EQ(fmt::format("{}", NetDot11EncryptAlgo::Ihv), "IHV");
  EXPECT_EQ(fmt::format("{}", static_cast<NetDot11SecurityStandard>(8)), "<unknown>");
  EXPECT_EQ(fmt::format("{}", NetDot11SecurityStandard::OweTransition), "OWE Transition");
  EXPECT_EQ(fmt::format("{}", NetNotifTaskState::Running), "Running");
  EXPECT_EQ(fmt::format("{}", NetDot11WpsModes(0x0F)), "Privacy; WPS; Push Button; Pin");
  EXPECT_EQ(fmt::format("{}", NetDot11WpsModes(0x09)), "Privacy; Push Button");
  EXPECT_EQ(fmt::format("{}", NetDot11WpsModes()), "");
  EXPECT_EQ(fmt::format("{}", NetNotifTypeFlag::StatsGather | NetNotifTypeFlag::DeviceAdded),
            "DeviceAdded, StatsGather");
  EXPECT_EQ(fmt::format("{}", NetNotifTypeFlags()), "None");
  NetAdapter::UpdateResults results;
  results.connectedProps = TlmPutFlag::Changed;
  EXPECT_EQ(fmt::format("{}", results),
            "device: None, connectedState: None, connectedProps: Changed, stats: None");
}

TEST(NetTypes, AddressesPrintInTheirFormats) {
  const _NetIpv4Addr address = Ipv4(10, 1, 2, 3, 24);
  const _NetIpv4Addr zero;
  EXPECT_EQ(fmt::format("{}", address), "10.1.2.3");
  EXPECT_EQ(fmt::format("{:f}", address), "10.1.2.3/24");
  EXPECT_EQ(fmt::format("{:fe}", address), "10.1.2.3/24");
  EXPECT_EQ(fmt::format("{:e}", zero), "");
  EXPECT_EQ(fmt::format("{:fe}", zero), "");
  EXPECT_EQ(fmt::format("{:f}", zero), "0.0.0.0/0");
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), address), fmt::format_error);

  EXPECT_EQ(fmt::format("{}", Ipv6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4)),
            "fe80::1%4");
  EXPECT_EQ(fmt::format("{}", Ipv6({0x20, 0x01, 0x0d, 0xb8})), "2001:db8::");
  EXPECT_EQ(fmt::format("{}", Mac({0x00, 0x1c, 0x42, 0xab, 0xcd, 0xef})), "00:1c:42:ab:cd:ef");
}

TEST(NetTypes, PrefixLengthComesFromTheNetmask) {
  EXPECT_EQ(MakeIpv4Addr({10, 1, 2, 3}, {255, 255, 255, 0}), Ipv4(10, 1, 2, 3, 24));
  EXPECT_EQ(Ipv4PrefixFromNetmask({255, 255, 240, 0}), 20u);
  EXPECT_EQ(Ipv4PrefixFromNetmask({255, 255, 255, 255}), 32u);
  EXPECT_EQ(Ipv4PrefixFromNetmask({0, 0, 0, 0}), 0u);
}

}  // namespace
}  // namespace telemetry
