// The latency tracker with a fake network forwarder, gateways and targets on the loopback (in a
// private network namespace, so nothing leaves the machine), and the macOS gateway lookups
// over the SystemConfiguration stand-in's keys.
#include "trackers/latencyTracker/latencyTracker.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/signal.h"
#include "config/testStorage.h"
#include "testSupport/captureSink.h"
#include "testSupport/netNamespace.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/latencyTracker/latencyTrackerMacos.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;
using quelt::config::Key;
using quelt::config::Value;
using quelt::config::testing::TestStorage;

const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new NetNamespaceEnvironment);

constexpr const char* kTracker = "LatencyTracker";
const _NetIpv4Addr kLoopback4{{127, 0, 0, 1}, 0};

_NetIpv6Addr Loopback6() {
  _NetIpv6Addr address;
  address.m_address[15] = 1;
  return address;
}

// The network forwarder as the tracker sees it: a status it can be told, and its notification.
class FakeNetworkForwarder : public FakeForwarder, public NetworkStatusSource {
 public:
  using FakeForwarder::FakeForwarder;

  quelt::SignalConnection SubscribeNetworkStatus(std::function<void(bool)> handler) override {
    ++m_subscribers;
    return m_signal.Connect(std::move(handler));
  }
  void UnSubscribeNetworkStatus(quelt::SignalConnection& connection) override {
    --m_subscribers;
    connection.Reset();
  }
  bool IsNetworkConnected() override { return m_connected; }

  void SetConnected(bool connected) {
    m_connected = connected;
    m_signal.Emit(connected);
  }

  std::atomic<bool> m_connected{true};
  std::atomic<int> m_subscribers{0};

 private:
  quelt::Signal<bool> m_signal;
};

// Gateways and adapters of the test; everything else is the real tracker.
class TestLatencyTracker : public LatencyTracker {
 public:
  using LatencyTracker::LatencyTracker;

  static std::shared_ptr<TestLatencyTracker> Make(const quelt::PlatformString& name,
                                                  std::shared_ptr<quelt::config::Storage> settings,
                                                  std::shared_ptr<quelt::config::Storage> local,
                                                  std::shared_ptr<quelt::log::LoggerGroup> group) {
    return std::make_shared<TestLatencyTracker>(name, settings, local, group);
  }

  quelt::expected<_NetIpv4Addr, TlmStatus> GetDefaultGatewayIpv4() const override {
    if (!m_hasIpv4Gateway) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    return kLoopback4;
  }
  quelt::expected<_NetIpv6Addr, TlmStatus> GetDefaultGatewayIpv6() const override {
    if (!m_hasIpv6Gateway) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    return Loopback6();
  }
  std::optional<NetAdapterBasicInfo> FindAdapterByIpv4(const _NetIpv4Addr& address) override {
    if (address != kLoopback4) {
      return std::nullopt;
    }
    NetAdapterBasicInfo facts;
    facts.m_description = "Loopback adapter";
    facts.m_type = NetAdapterIfMibType::Ethernet;
    facts.m_physicalAddress.m_length = 6;
    facts.m_physicalAddress.m_address = {0x02, 0, 0, 0, 0, 0x01};
    return facts;
  }

  std::atomic<bool> m_hasIpv4Gateway{true};
  std::atomic<bool> m_hasIpv6Gateway{true};
};

std::string Property(const TrackerEvent& event, const std::string& name) {
  const EventData& data = *event.GetData();
  for (const auto& p : data.GetPropertiesDesc(event.GetVersion(), event.GetPropertiesDescType())) {
    if (p.m_name == name) {
      return p.m_hasValue(data) ? std::string(p.m_toString(data)) : "<none>";
    }
  }
  return "<missing>";
}

// One group for every test, as in the daemon: a tracker of the test before may still be on its
// way out (the register lets it go on the shared executor) when the next one is made.
std::shared_ptr<CaptureSink> Sink() {
  static const auto sink = std::make_shared<CaptureSink>();
  return sink;
}

std::shared_ptr<quelt::log::LoggerGroup> Group() {
  static const auto group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {Sink()});
  return group;
}

std::string Config(const std::string& version, uint64_t interval) {
  return "{\"ip_version\": \"" + version +
         "\", \"sample_interval_seconds\": " + std::to_string(interval) + "}";
}

class LatencyTrackerTest : public ::testing::Test {
 protected:
  LatencyTrackerTest() {
    // Every target is on the loopback; probes are short.
    Set("LatencyTracker/WanDnsIpv4Address", Value(quelt::PlatformString("127.0.0.1")));
    Set("LatencyTracker/WanDnsIpv6Address", Value(quelt::PlatformString("::1")));
    Set("LatencyTracker/PingTimeoutSec", Value(int32_t{1}));
    Set("LatencyTracker/PingRepeatCount", Value(int32_t{2}));
    Set("LatencyTracker/TestMode", Value(true));
    EXPECT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
  }
  ~LatencyTrackerTest() override {
    m_forwarder.reset();
    m_network.reset();
    m_tracker.reset();
    m_register->Stop();
  }

  // Changes a setting and tells the storage's watchers, as a reloaded file would.
  void Set(const char* key, Value value) {
    m_settings->Set(Key(key, '/'), std::move(value));
    m_settings->Emit();
  }
  void SetLocal(const char* key, Value value) {
    m_local->Set(Key(key, '/'), std::move(value));
    m_local->Emit();
  }

  void Create(bool withNetworkForwarder = true) {
    if (withNetworkForwarder) {
      auto network = m_register->CreateForwarder<FakeNetworkForwarder>("NetworkForwarder");
      ASSERT_TRUE(network);
      m_network = *network;
    }
    ASSERT_EQ(m_register->CreateTracker<TestLatencyTracker>(kTracker, m_settings, m_local, m_group),
              TlmStatus::Success);
    m_tracker = std::static_pointer_cast<TestLatencyTracker>(m_register->GetTracker(kTracker));
    auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
    ASSERT_TRUE(forwarder);
    m_forwarder = *forwarder;
  }
  void Subscribe(std::vector<Forwarder::EventSubcription> subscriptions) {
    ASSERT_EQ(m_forwarder->Subscribe(kTracker, subscriptions), TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Started; }));
  }
  // The data events received so far, by event name.
  std::map<std::string, std::vector<std::shared_ptr<TrackerEvent>>> Events() {
    std::lock_guard lock(m_eventsMutex);
    for (auto& received : m_forwarder->TakeReceived()) {
      if (received.m_event->IsDataEvent()) {
        m_events[std::string(received.m_event->GetEventName())].push_back(received.m_event);
      }
    }
    return m_events;
  }
  size_t Count(const std::string& event) { return Events()[event].size(); }
  void ForgetEvents() {
    Events();
    std::lock_guard lock(m_eventsMutex);
    m_events.clear();
  }

  std::shared_ptr<CaptureSink> m_sink = Sink();
  std::shared_ptr<quelt::log::LoggerGroup> m_group = Group();
  std::shared_ptr<TestStorage> m_settings = std::make_shared<TestStorage>("config.ini");
  std::shared_ptr<TestStorage> m_local = std::make_shared<TestStorage>("vasq.ini");
  std::shared_ptr<TrackerRegister> m_register = TrackerRegister::GetInstance();
  std::shared_ptr<FakeNetworkForwarder> m_network;
  std::shared_ptr<TestLatencyTracker> m_tracker;
  std::shared_ptr<FakeForwarder> m_forwarder;
  std::mutex m_eventsMutex;
  std::map<std::string, std::vector<std::shared_ptr<TrackerEvent>>> m_events;
};

TEST_F(LatencyTrackerTest, SubscriptionConfigurationsAreCheckedAtFullWidth) {
  Set("LatencyTracker/TestMode", Value(false));
  Create();
  struct Case {
    const char* event;
    std::string config;
    bool accepted;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"lan_gw_latency", Config("ipv4", 59), false, "sample_interval_seconds out of range"},
      {"lan_gw_latency", Config("ipv4", 60), true, nullptr},
      {"lan_gw_latency", Config("both", 43200), true, nullptr},
      {"wan_dns_latency", Config("ipv6", 43201), false, "out of range"},
      // 2^32 + 60 would read as 60 once narrowed to 32 bits.
      {"lan_gw_latency", Config("ipv4", 4294967356ULL), false, "out of range"},
      {"lan_gw_latency", Config("IPV4", 60), false,
       "expected ip_version values are ipv4/ipv6/both"},
      {"lan_gw_latency", "{\"ip_version\": 4, \"sample_interval_seconds\": 60}", false,
       "ip_version is not a string"},
      {"lan_gw_latency", "{\"ip_version\": \"ipv4\", \"sample_interval_seconds\": -5}", false,
       "sample_interval_seconds is not a number"},
      {"lan_gw_latency", "{\"ip_version\": \"ipv4\", \"sample_interval_seconds\": 60.0}", false,
       "sample_interval_seconds is not a number"},
      {"lan_gw_latency", "{\"ip_version\": \"ipv4\"}", false,
       "don't contain sample_interval_seconds"},
      {"wan_dns_latency", "[\"ipv4\", 60]", false, "don't contain ip_version"},
      {"wan_dns_latency", "", false, "string is not valid JSON"},
      {"Other", "", true, nullptr},
  };
  for (const Case& c : cases) {
    const size_t before = c.message != nullptr ? m_sink->CountContaining(c.message) : 0;
    const TlmStatus status = m_tracker->SubscribeValidate(Forwarder::EventSubcription(
        c.event, EventSubFlags(EventSubFlag::Delta), 1, PropertiesDescType::Api, c.config),
        SubscribeOrigin::Asked);
    EXPECT_EQ(status, c.accepted ? TlmStatus::Success : TlmStatus::InvalidParam) << c.config;
    if (c.message != nullptr) {
      EXPECT_GT(m_sink->CountContaining(c.message), before) << c.config;
    }
  }
  // The empty configuration that a bulk subscription proposes is refused without an error.
  const size_t errors = m_sink->Lines(quelt::log::Level::Error).size();
  EXPECT_EQ(m_tracker->SubscribeValidate(
                Forwarder::EventSubcription("lan_gw_latency", EventSubFlags(EventSubFlag::Delta),
                                            1, PropertiesDescType::Quorv, "{}"),
                SubscribeOrigin::Proposed),
            TlmStatus::InvalidParam);
  EXPECT_EQ(m_sink->Lines(quelt::log::Level::Error).size(), errors);
  // Test mode lifts the range, but not the floor of one second.
  Set("LatencyTracker/TestMode", Value(true));
  auto validate = [&](uint64_t interval) {
    return m_tracker->SubscribeValidate(
        Forwarder::EventSubcription("lan_gw_latency", EventSubFlags(EventSubFlag::Delta), 1,
                                    PropertiesDescType::Api, Config("ipv4", interval)),
        SubscribeOrigin::Asked);
  };
  EXPECT_TRUE(WaitFor([&] { return validate(59) == TlmStatus::Success; }));
  EXPECT_EQ(validate(1), TlmStatus::Success);
  EXPECT_EQ(validate(0), TlmStatus::InvalidParam);
}

TEST_F(LatencyTrackerTest, BothEventsCarryLoopbackMeasurementsAndTheAdapter) {
  TLM_REQUIRE_NET_NAMESPACE();
  Create();
  Subscribe({Sub("lan_gw_latency", 8, 1, PropertiesDescType::Quorv, Config("both", 60)),
             Sub("wan_dns_latency", 8, 1, PropertiesDescType::Api, Config("ipv4", 60))});
  ASSERT_TRUE(
      WaitFor([&] { return Count("lan_gw_latency") >= 1 && Count("wan_dns_latency") >= 1; }));
  const auto events = Events();
  const TrackerEvent& lan = *events.at("lan_gw_latency").front();
  EXPECT_EQ(Property(lan, "ipv4_gw_addr"), "127.0.0.1");
  EXPECT_EQ(Property(lan, "ipv6_gw_addr"), "::1");
  EXPECT_EQ(Property(lan, "ipv4_gw_packet_loss_rate"), "0");
  EXPECT_EQ(Property(lan, "ipv6_gw_packet_loss_rate"), "0");
  EXPECT_NE(Property(lan, "ipv4_gw_avg_resp"), "<none>");
  EXPECT_EQ(Property(lan, "nic_description"), "Loopback adapter");
  EXPECT_EQ(Property(lan, "nic_type"), "Ethernet");
  EXPECT_EQ(Property(lan, "physical_address"), "02:00:00:00:00:01");
  const TrackerEvent& wan = *events.at("wan_dns_latency").front();
  EXPECT_EQ(Property(wan, "ipv4_wan_dns_target_addr"), "127.0.0.1");
  EXPECT_EQ(Property(wan, "ipv4_wan_dns_packet_loss_rate"), "0");
  EXPECT_EQ(Property(wan, "ipv6_wan_dns_target_addr"), "<none>");
  // One cycle gives a Both subscriber one event.
  EXPECT_EQ(events.at("lan_gw_latency").size(), 1u);
}

TEST_F(LatencyTrackerTest, MeasuresOnlyWhileConnectedAndPingIsEnabled) {
  TLM_REQUIRE_NET_NAMESPACE();
  Create();
  m_network->m_connected = false;
  Subscribe({Sub("wan_dns_latency", 8, 1, PropertiesDescType::Api, Config("ipv4", 1))});
  EXPECT_EQ(m_network->m_subscribers, 1);
  EXPECT_FALSE(WaitFor([&] { return Count("wan_dns_latency") > 0; }, 400ms));

  m_network->SetConnected(true);
  ASSERT_TRUE(WaitFor([&] { return Count("wan_dns_latency") >= 2; }));

  const size_t stops = m_sink->Count("Stop collecting latency data");
  Set("LatencyTracker/PingEnabled", Value(false));
  ASSERT_TRUE(WaitFor([&] { return m_sink->Count("Stop collecting latency data") > stops; }));
  ForgetEvents();
  EXPECT_FALSE(WaitFor([&] { return Count("wan_dns_latency") > 0; }, 1500ms));

  Set("LatencyTracker/PingEnabled", Value(true));
  ASSERT_TRUE(WaitFor([&] { return Count("wan_dns_latency") >= 1; }));

  m_network->SetConnected(false);
  ForgetEvents();
  EXPECT_FALSE(WaitFor([&] { return Count("wan_dns_latency") > 0; }, 1500ms));

  m_forwarder->Unsubscribe(kTracker, std::vector<quelt::PlatformString>{"wan_dns_latency"});
  ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
  EXPECT_EQ(m_network->m_subscribers, 0);
}

TEST_F(LatencyTrackerTest, VersionsWithoutATargetServeOnlyTheOtherVersion) {
  TLM_REQUIRE_NET_NAMESPACE();
  Create();
  m_tracker->m_hasIpv6Gateway = false;
  auto second = m_register->CreateForwarder<FakeForwarder>("Second");
  ASSERT_TRUE(second);
  Subscribe({Sub("lan_gw_latency", 8, 1, PropertiesDescType::Api, Config("both", 60))});
  ASSERT_EQ((*second)->Subscribe(kTracker, {Sub("lan_gw_latency", 8, 1, PropertiesDescType::Api,
                                                Config("ipv6", 60))}),
            TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return Count("lan_gw_latency") >= 1; }));
  const TrackerEvent& lan = *Events().at("lan_gw_latency").front();
  EXPECT_EQ(Property(lan, "ipv4_gw_packet_loss_rate"), "0");
  EXPECT_EQ(Property(lan, "ipv6_gw_addr"), "<none>");
  EXPECT_EQ(Property(lan, "ipv6_gw_avg_resp"), "<none>");
  // The IPv6 subscriber has nothing to be served with.
  EXPECT_FALSE(WaitFor(
      [&] {
        for (auto& received : (*second)->TakeReceived()) {
          if (received.m_event->IsDataEvent()) {
            return true;
          }
        }
        return false;
      },
      500ms));
}

TEST_F(LatencyTrackerTest, LocalSwitchesAndTheDeltaFlagDecideWhatIsMeasured) {
  TLM_REQUIRE_NET_NAMESPACE();
  m_local->Set(Key("net_event/wan_dns_latency/Disabled", '/'), Value(true));
  Create();
  Subscribe({Sub("lan_gw_latency", 8, 1, PropertiesDescType::Api, Config("ipv4", 1)),
             Sub("wan_dns_latency", 8, 1, PropertiesDescType::Api, Config("ipv4", 1))});
  auto stateOnly = m_register->CreateForwarder<FakeForwarder>("StateOnly");
  ASSERT_TRUE(stateOnly);
  ASSERT_EQ((*stateOnly)
                ->Subscribe(kTracker, {Sub("wan_dns_latency", 2, 1, PropertiesDescType::Api,
                                           Config("ipv4", 1))}),
            TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return Count("lan_gw_latency") >= 2; }));
  EXPECT_EQ(Count("wan_dns_latency"), 0u);

  SetLocal("net_event/wan_dns_latency/Disabled", Value(false));
  ASSERT_TRUE(WaitFor([&] { return Count("wan_dns_latency") >= 1; }));
  for (auto& received : (*stateOnly)->TakeReceived()) {
    EXPECT_FALSE(received.m_event->IsDataEvent());
  }
}

// At the largest timeout and repeat count a run lasts a hundred minutes; with a subscriber due
// every second the runs that come due meanwhile are skipped, never started beside it. A stop
// cancels the run, and the next start probes again at once.
TEST_F(LatencyTrackerTest, ARunAtTheLargestSettingsNeverOverlapsTheNext) {
  TLM_REQUIRE_NET_NAMESPACE();
  // A target behind a link whose peer has no address: no answer, and (without neighbour
  // resolution) no error either.
  std::string output;
  ASSERT_TRUE(
      NetNamespace::Ip({"link", "add", "sink0", "type", "veth", "peer", "name", "sink1"}, &output))
      << output;
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"link", "set", "sink1", "up"},
        {"link", "set", "sink0", "arp", "off"},
        {"addr", "add", "10.77.0.2/24", "dev", "sink0"},
        {"link", "set", "sink0", "up"}}) {
    ASSERT_TRUE(NetNamespace::Ip(step, &output)) << output;
  }
  Set("LatencyTracker/WanDnsIpv4Address", Value(quelt::PlatformString("10.77.0.9")));
  Set("LatencyTracker/PingTimeoutSec", Value(int32_t{60}));
  Set("LatencyTracker/PingRepeatCount", Value(int32_t{100}));
  Create();
  const std::string skipped = "Skip wan latency, the last run is still probing";
  const size_t runs = m_sink->CountContaining("Gather wan latency");
  const size_t skips = m_sink->Count(skipped);
  const auto subscribe = [&] {
    Subscribe({Sub("wan_dns_latency", 8, 1, PropertiesDescType::Api, Config("ipv4", 1))});
  };
  subscribe();
  ASSERT_TRUE(WaitFor([&] { return m_sink->Count(skipped) >= skips + 3; }, 30s));
  EXPECT_EQ(m_sink->CountContaining("Gather wan latency"), runs + 1);
  EXPECT_EQ(Count("wan_dns_latency"), 0u);

  m_forwarder->Unsubscribe(kTracker, std::vector<quelt::PlatformString>{"wan_dns_latency"});
  ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
  subscribe();
  EXPECT_TRUE(WaitFor([&] { return m_sink->CountContaining("Gather wan latency") == runs + 2; }));
  m_forwarder->Unsubscribe(kTracker, std::vector<quelt::PlatformString>{"wan_dns_latency"});
  ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
  EXPECT_EQ(Count("wan_dns_latency"), 0u);
  ASSERT_TRUE(NetNamespace::Ip({"link", "del", "sink0"}, &output)) << output;
}

TEST_F(LatencyTrackerTest, ANetworkForwarderOfAnotherClassFailsTheStart) {
  ASSERT_TRUE(m_register->CreateForwarder<FakeForwarder>("NetworkForwarder"));
  Create(false);
  const size_t failures = m_sink->Count("Failed to get NetworkForwarder");
  ASSERT_EQ(m_forwarder->Subscribe(kTracker, {Sub("lan_gw_latency", 8, 1, PropertiesDescType::Api,
                                                  Config("ipv4", 60))}),
            TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return m_sink->Count("Failed to get NetworkForwarder") > failures; }));
  EXPECT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
}

TEST_F(LatencyTrackerTest, WithoutANetworkForwarderItStartsButNeverMeasures) {
  TLM_REQUIRE_NET_NAMESPACE();
  Create(false);
  const size_t missing = m_sink->Count("Can't find NetworkForwarder");
  Subscribe({Sub("lan_gw_latency", 8, 1, PropertiesDescType::Api, Config("ipv4", 1))});
  EXPECT_EQ(m_sink->Count("Can't find NetworkForwarder"), missing + 1);
  EXPECT_FALSE(WaitFor([&] { return Count("lan_gw_latency") > 0; }, 500ms));
}

// ---- The macOS gateway lookups over the stand-in's global keys ----

TEST(LatencyTrackerMacosTest, FindsTheDefaultGatewaysOfTheKernel) {
  TLM_REQUIRE_NET_NAMESPACE();
  auto sink = Sink();
  auto group = Group();
  const size_t noLocal = sink->Count("Local config is nullptr, do not need to setup local options");
  const size_t noIpv4 = sink->Count("Failed to get ipv4 router dict.");
  const size_t noIpv6 = sink->Count("Failed to get ipv6 router dict.");
  auto settings = std::make_shared<TestStorage>("config.ini");
  auto made =
      std::make_shared<macos::LatencyTrackerMacos>("LatencyTracker", settings, nullptr, group);
  macos::LatencyTrackerMacos& tracker = *made;
  EXPECT_EQ(sink->Count("Local config is nullptr, do not need to setup local options"),
            noLocal + 1);

  EXPECT_FALSE(tracker.GetDefaultGatewayIpv4().has_value());
  EXPECT_EQ(sink->Count("Failed to get ipv4 router dict."), noIpv4 + 1);
  EXPECT_FALSE(tracker.GetDefaultGatewayIpv6().has_value());
  EXPECT_EQ(sink->Count("Failed to get ipv6 router dict."), noIpv6 + 1);

  std::string output;
  ASSERT_TRUE(
      NetNamespace::Ip({"link", "add", "en0", "type", "veth", "peer", "name", "en0p"}, &output))
      << output;
  ASSERT_TRUE(NetNamespace::Ip({"addr", "add", "10.66.0.2/24", "dev", "en0"}, &output)) << output;
  ASSERT_TRUE(NetNamespace::Ip({"link", "set", "en0", "up"}, &output)) << output;
  ASSERT_TRUE(NetNamespace::Ip({"link", "set", "en0p", "up"}, &output)) << output;
  ASSERT_TRUE(NetNamespace::Ip({"route", "add", "default", "via", "10.66.0.1"}, &output)) << output;
  ASSERT_TRUE(
      NetNamespace::Ip({"-6", "route", "add", "default", "via", "fe80::1", "dev", "en0"}, &output))
      << output;

  auto ipv4 = tracker.GetDefaultGatewayIpv4();
  ASSERT_TRUE(ipv4.has_value());
  EXPECT_EQ(fmt::format("{}", *ipv4), "10.66.0.1");
  auto ipv6 = tracker.GetDefaultGatewayIpv6();
  ASSERT_TRUE(ipv6.has_value());
  // fe80::1 in the zone of en0.
  EXPECT_EQ(ipv6->m_scopeId, ::if_nametoindex("en0"));
  _NetIpv6Addr unscoped = *ipv6;
  unscoped.m_scopeId = 0;
  EXPECT_EQ(FormatIpv6Address(unscoped), "fe80::1");
  EXPECT_GE(sink->CountContaining("Get ipv6 default gateway fe80::1%"), 1u);

  ASSERT_TRUE(NetNamespace::Ip({"route", "del", "default"}, &output)) << output;
  ASSERT_TRUE(NetNamespace::Ip({"-6", "route", "del", "default"}, &output)) << output;
  ASSERT_TRUE(NetNamespace::Ip({"link", "del", "en0"}, &output)) << output;
}

}  // namespace
}  // namespace telemetry::testing
