// The readers of the interfaces' facts over the stand-ins, with links of a private network
// namespace.
#include "trackers/netTracker/macos/netTrackerUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corewlan/Control.h"
#include "iokit/Control.h"
#include "macos/utils/cfStringUtils.h"
#include "systemconfiguration/Control.h"
#include "testSupport/captureSink.h"
#include "testSupport/netNamespace.h"
#include "testSupport/waitFor.h"
#include "trackers/netTracker/macos/fakeAgentManager.h"
#include "trackers/netTracker/macos/netUserSessionMonitor.h"
#include "trackers/netTracker/netTrackerData.h"
#include "trackers/netTracker/netTrackerDiag.h"

namespace telemetry::macos {
namespace {

namespace sc = platform::systemconfiguration::control;
namespace wlan = platform::corewlan::control;
namespace iokit = platform::iokit::control;
using testing::NetNamespace;
using testing::WaitFor;

// Registered during static initialisation, so the environment is set up before the first test
// runs. The test framework owns the object and deletes it.
const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new testing::NetNamespaceEnvironment);

// The assertion returns from this helper only: a failed command marks the test as failed, with the
// tool's output, but the caller runs on.
void Ip(const std::vector<std::string>& arguments) {
  std::string output;
  ASSERT_TRUE(NetNamespace::Ip(arguments, &output)) << output;
}

// The caller owns the returned dictionary and has to release it.
CFDictionaryRef Strings(const std::vector<std::pair<std::string, std::string>>& pairs) {
  CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const auto& [key, value] : pairs) {
    CFStringRef k = CreateCFStringFromString(key);
    CFStringRef v = CreateCFStringFromString(value);
    CFDictionarySetValue(dictionary, k, v);
    // The dictionary was made with the standard callbacks and holds its own references, so the
    // local ones are given up at once.
    CFRelease(k);
    CFRelease(v);
  }
  return dictionary;
}

std::shared_ptr<Forwarder> SomeForwarder() {
  // Forwarders are only compared by address by the adapter.
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor ties the pointer to the life of the int, so its address stays unique
  // while it is held. There is no Forwarder behind it, so it must not be dereferenced.
  return std::shared_ptr<Forwarder>(owner, reinterpret_cast<Forwarder*>(owner.get()));
}

// Each test gets two pairs of virtual links, and control calls then set the interface type
// reported for three of the four ends. The links and the control state are shared beyond one test,
// so TearDown has to undo both.
class NetTrackerUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands before the first command that changes links, since those commands are meant for the
    // private namespace only.
    TLM_REQUIRE_NET_NAMESPACE();
    // The tests count messages in the sink, so the logger must let all levels through.
    NetTrackerDiag::s_logger->SetLevel(quelt::log::Level::Trace);
    NetTrackerDiag::s_logger->AddSink(m_sink);
    // en7 is the Ethernet link (its peer en7p up, so that it has a carrier), wl0 stands for
    // Wi-Fi, bd0 for a bond.
    Ip({"link", "add", "en7", "address", "02:00:00:00:00:07", "type", "veth", "peer", "name",
        "en7p", "address", "02:00:00:00:00:08"});
    Ip({"link", "add", "wl0", "address", "02:00:00:00:00:09", "type", "veth", "peer", "name",
        "bd0", "address", "02:00:00:00:00:0a"});
    sc::SetInterfaceType("wl0", "IEEE80211");
    sc::SetInterfaceType("bd0", "Bond");
    sc::SetInterfaceType("en7p", "");
  }
  void TearDown() override {
    // The logger is static and outlives the fixture; a sink left behind would go on collecting
    // from later tests.
    NetTrackerDiag::s_logger->RemoveSink(m_sink);
    // Removing one end of a pair removes its peer, so en7p and bd0 need no command. The call goes
    // past the asserting helper, so a link that is already gone is no failure.
    NetNamespace::Ip({"link", "del", "en7"});
    NetNamespace::Ip({"link", "del", "wl0"});
    sc::Reset();
    wlan::Reset();
    iokit::Reset();
  }
  // Compares the exact spelling and gives null for a missing name, which the tests use to show
  // that an interface was left out.
  std::shared_ptr<NetAdapterMacos> Find(const std::vector<std::shared_ptr<NetAdapterMacos>>& all,
                                        const std::string& name) {
    for (const auto& adapter : all) {
      if (adapter->m_interfaceName == name) {
        return adapter;
      }
    }
    return nullptr;
  }
  // Only name and security vary between tests. The fixed values give the results expected
  // elsewhere: PHY mode 6 reads as Dot11ax, the channel as 36 and the RSSI as -60.
  void SetWifi(const std::string& ssid, NSInteger security) {
    wlan::Interface wifi;
    wifi.name = "wl0";
    wifi.ssid = ssid;
    wifi.phyMode = 6;
    wifi.security = security;
    wifi.channel = wlan::Channel{36, 2};
    wifi.rssi = -60;
    wifi.transmitRate = 866.7;
    wlan::SetInterface(wifi);
  }

  std::shared_ptr<testing::CaptureSink> m_sink = std::make_shared<testing::CaptureSink>();
  // Starts without a session monitor, so Wi-Fi reads use the framework's values until a test sets
  // one.
  NetTrackerUtils m_utils{std::make_shared<IORegistry>()};
};

TEST_F(NetTrackerUtilsTest, EthernetAndWifiInterfacesBecomeAdaptersWithTheirIdentity) {
  const std::vector<std::shared_ptr<NetAdapterMacos>> adapters = m_utils.GetAdapters();
  EXPECT_EQ(Find(adapters, "bd0"), nullptr) << "a bond is no adapter";
  EXPECT_EQ(Find(adapters, "en7p"), nullptr) << "outside the configuration";
  const auto en7 = Find(adapters, "en7");
  ASSERT_NE(en7, nullptr);
  EXPECT_EQ(en7->m_type, NetAdapterIfMibType::Ethernet);
  EXPECT_EQ(en7->m_status, 1u);
  EXPECT_EQ(fmt::format("{}", en7->m_permanentPhysAddr), "02:00:00:00:00:07");
  EXPECT_EQ(en7->m_networkPhysAddr, en7->m_permanentPhysAddr);
  EXPECT_EQ(en7->m_description, "Ethernet");
  // No device was attached above en7 in this test, so the parent search ends empty and both texts
  // fall back.
  EXPECT_EQ(en7->m_model, "Unknown");
  EXPECT_EQ(en7->m_manufacturer, "Unknown");
  const auto wl0 = Find(adapters, "wl0");
  ASSERT_NE(wl0, nullptr);
  EXPECT_EQ(wl0->m_type, NetAdapterIfMibType::Wireless);

  // Found again by its hardware address; an unknown one finds nothing.
  const auto again = m_utils.GetAdapter(en7->m_permanentPhysAddr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->m_interfaceName, "en7");
  _NetPhysicalAddress unknown = en7->m_permanentPhysAddr;
  // Turns the last byte from 07 into 77, which none of the links has.
  unknown.m_address[5] = 0x77;
  EXPECT_EQ(m_utils.GetAdapter(unknown), nullptr);
  // One record serves both refusals, since neither may write to it: bd0 exists but has the wrong
  // type, and nope0 does not exist. The status still being 0 shows that nothing was filled in.
  NetAdapterMacos untouched;
  EXPECT_FALSE(m_utils.UpdateDeviceInfo(untouched, "bd0"));
  EXPECT_FALSE(m_utils.UpdateDeviceInfo(untouched, "nope0"));
  EXPECT_EQ(untouched.m_status, 0u);
}

// Each case places one device above en7 and reads a fresh adapter. The last one shows that a lone
// model is not taken over: with no maker beside it, both facts stay unknown.
TEST_F(NetTrackerUtilsTest, MakerAndModelComeFromTheControllerOrTheUsbDevice) {
  struct Case {
    std::vector<std::string> classes;
    std::vector<std::pair<std::string, std::string>> properties;
    const char* model;
    const char* maker;
  };
  const std::vector<Case> cases = {
      {{"IOEthernetController", "IONetworkController", "IOService"},
       {{"IOModel", "Ethernet Controller X"}, {"IOVendor", "Maker A"}},
       "Ethernet Controller X",
       "Maker A"},
      {{"IOUSBHostDevice", "IOUSBDevice", "IOService"},
       {{"kUSBProductString", "USB Dongle"}, {"kUSBVendorString", "Maker B"}},
       "USB Dongle",
       "Maker B"},
      // A controller without both facts is not the device that describes the adapter.
      {{"IOEthernetController", "IOService"}, {{"IOModel", "Half"}}, "Unknown", "Unknown"},
  };
  for (const Case& c : cases) {
    CFDictionaryRef properties = Strings(c.properties);
    const io_registry_entry_t device = iokit::AddEntry({c.classes, properties, IO_OBJECT_NULL, ""});
    // Strings hands over ownership, so the test's own reference is given up once the entry has
    // been made.
    CFRelease(properties);
    ASSERT_NE(device, IO_OBJECT_NULL);
    ASSERT_TRUE(iokit::SetInterfaceParent("en7", device));
    NetAdapterMacos adapter;
    // The upper-case name tests the lookup of the interface. The registry search after it already
    // works with the system's spelling.
    ASSERT_TRUE(m_utils.UpdateDeviceInfo(adapter, "EN7"));
    EXPECT_EQ(adapter.m_model, c.model);
    EXPECT_EQ(adapter.m_manufacturer, c.maker);
    // Detached and removed so that the next case meets only its own device.
    iokit::SetInterfaceParent("en7", IO_OBJECT_NULL);
    iokit::RemoveEntry(device);
  }
}

TEST_F(NetTrackerUtilsTest, AddressesCarryTheirPrefixAndConnectionNeedsLinkAndAProtocol) {
  Ip({"address", "add", "10.1.2.3/24", "dev", "en7"});
  Ip({"address", "add", "fd00::7/64", "dev", "en7"});
  Ip({"link", "set", "en7p", "up"});
  Ip({"link", "set", "en7", "up"});
  // A link of this kind is active only with both ends up, and the change takes a moment to show.
  // Polling here keeps the single reads below from running too early.
  ASSERT_TRUE(WaitFor([&] { return m_utils.IsLinkActive("en7"); }));
  NetAdapterMacos adapter;
  ASSERT_TRUE(m_utils.UpdateIpProperties(adapter, "en7"));
  ASSERT_EQ(adapter.m_ipv4Addresses.size(), 1u);
  EXPECT_EQ(fmt::format("{:f}", adapter.m_ipv4Addresses[0]), "10.1.2.3/24");
  // No count is checked, because the kernel may add a link-local address of its own beside
  // fd00::7.
  EXPECT_FALSE(adapter.m_ipv6Addresses.empty());
  EXPECT_TRUE(adapter.m_ipv4Enabled);
  EXPECT_TRUE(adapter.m_connected);
  EXPECT_TRUE(m_utils.IsInterfaceConnected("en7"));

  // Link up, addresses present, but no protocol enabled in any service: not connected.
  sc::SetProtocolEnabled("en7", "IPv4", false);
  sc::SetProtocolEnabled("en7", "IPv6", false);
  ASSERT_TRUE(m_utils.UpdateIpProperties(adapter, "en7"));
  EXPECT_FALSE(adapter.m_ipv4Enabled);
  EXPECT_FALSE(adapter.m_ipv6Enabled);
  EXPECT_FALSE(adapter.m_connected);
  // Still one after a second read into the same adapter, which shows that the list is replaced and
  // not appended to.
  EXPECT_EQ(adapter.m_ipv4Addresses.size(), 1u);
  EXPECT_FALSE(m_utils.IsInterfaceConnected("en7"));
  // Link down: not active.
  Ip({"link", "set", "en7", "down"});
  EXPECT_TRUE(WaitFor([&] { return !m_utils.IsLinkActive("en7"); }));
}

TEST_F(NetTrackerUtilsTest, SecurityAndModeTables) {
  // Pairs of a security code and the number of the resulting standard. 13 is Unknown: it is
  // expected for the gaps in the table, for codes past its end, for a negative one and for one too
  // wide for 32 bits.
  const std::vector<std::pair<int64_t, uint32_t>> security = {
      {0, 0},  {1, 2},   {2, 3},   {3, 13},  {4, 5},   {5, 13},  {6, 10}, {7, 4},  {8, 13},
      {9, 6},  {10, 13}, {11, 7},  {12, 8},  {13, 13}, {14, 11}, {15, 12}, {16, 13}, {-1, 13},
      {int64_t{1} << 32, 13}};
  for (const auto& [in, out] : security) {
    EXPECT_EQ(static_cast<uint32_t>(NetTrackerUtils::SecurityStandardFrom(in)), out) << in;
  }
  // The results are not consecutive: code 5 gives 7 but code 6 gives 9, so a mode cannot be had by
  // adding an offset to the code.
  const std::vector<std::pair<uint32_t, uint32_t>> modes = {{0, 0}, {1, 3}, {2, 4}, {3, 5},
                                                            {4, 6}, {5, 7}, {6, 9}};
  for (const auto& [in, out] : modes) {
    // Dereferenced without a check because codes 0 to 6 each have a mode; 7 is the first without
    // one.
    EXPECT_EQ(static_cast<uint32_t>(*NetTrackerUtils::ModeFrom(in)), out) << in;
  }
  EXPECT_FALSE(NetTrackerUtils::ModeFrom(7).has_value());
}

TEST_F(NetTrackerUtilsTest, AgentSsidIsCutOnACharacterBoundary) {
  EXPECT_EQ(NetTrackerUtils::kInSessionSsidBytes, 32u) << "an SSID may have 32 bytes";
  // Letters of one byte have no continuation bytes, so the cut falls exactly on the limit.
  EXPECT_EQ(NetTrackerUtils::CutUtf8(std::string(40, 'a'), 31), std::string(31, 'a'));
  EXPECT_EQ(NetTrackerUtils::CutUtf8(std::string(30, 'a') + "\xc3\xa9" + "b", 31),
            std::string(30, 'a'));
  // The three-byte character fills bytes 29 to 31. The limit falls on its last byte, so the cut
  // steps back twice, to 29.
  EXPECT_EQ(NetTrackerUtils::CutUtf8(std::string(29, 'a') + "\xe2\x82\xac" + "b", 31),
            std::string(29, 'a'));
  EXPECT_EQ(NetTrackerUtils::CutUtf8("short", 31), "short");
}

TEST_F(NetTrackerUtilsTest, WifiFactsFromTheFrameworkAndTheConsoleUsersAgent) {
  // A 32-byte name: read whole, nothing past it.
  const std::string longName(32, 'n');
  SetWifi(longName, 12);
  NetAdapterMacos adapter;
  // Set to a mode other than the one the framework reports, so that Dot11ax below proves the field
  // was written.
  adapter.m_dot11Mode = NetDot11Mode::Dot11g;
  ASSERT_TRUE(m_utils.UpdateDot11BasicProperties(adapter, "wl0"));
  EXPECT_EQ(adapter.m_dot11Ssid, longName);
  // Compared by number because the standard for code 12 has no enumerator.
  EXPECT_EQ(static_cast<uint32_t>(adapter.m_dot11SecurityStandard), 8u);
  EXPECT_EQ(adapter.m_dot11Mode, NetDot11Mode::Dot11ax);
  EXPECT_EQ(adapter.m_dot11Channel, 36u);
  EXPECT_EQ(adapter.m_dot11Frequency, 5000000u);
  // en7 was not set up as a Wi-Fi interface, so there is no record to read and the reader fails.
  EXPECT_FALSE(m_utils.UpdateDot11BasicProperties(adapter, "en7"));

  auto manager = std::make_shared<testing::FakeAgentManager>();
  auto monitor = std::make_shared<NetUserSessionMonitor>(manager);
  ASSERT_EQ(monitor->Start(), TlmStatus::Success);
  m_utils.SetUserSessionMonitor(monitor);
  // Differs from the agent's answer further down in both name and security, so each expectation
  // tells which source was used.
  SetWifi("Framework", 4);

  // Not authorised: the framework's values, with a warning.
  ASSERT_TRUE(m_utils.UpdateDot11BasicProperties(adapter, "wl0"));
  EXPECT_EQ(adapter.m_dot11Ssid, "Framework");
  EXPECT_EQ(m_sink->CountContaining("location service is not authorized"), 1u);
  // Being unauthorised has to stop the query itself; it is not enough to ignore its answer.
  EXPECT_TRUE(manager->Requests().empty());

  // Requests with message name 6 get the location service status, the others the network facts.
  // The name is 40 bytes long so that the cut to 32 shows.
  manager->SetResponder([](const std::string& request) -> testing::FakeAgentManager::Answer {
    if (request.find("\"messageName\":6") != std::string::npos) {
      return std::string(R"({"locationService":true,"messageName":6})");
    }
    return std::string(R"({"interface":"wl0","security":9,"ssid":")") + std::string(40, 'x') +
           "\"}";
  });
  // Fetches the authorisation the reader checks; without this step the next read would pass the
  // agent by again.
  ASSERT_EQ(monitor->RetrieveLocationServiceStatus(), TlmStatus::Success);
  ASSERT_TRUE(m_utils.UpdateDot11BasicProperties(adapter, "wl0"));
  EXPECT_EQ(adapter.m_dot11Ssid, std::string(32, 'x'));
  EXPECT_EQ(adapter.m_dot11SecurityStandard, NetDot11SecurityStandard::Wpa2Enterprise);

  // A failed query keeps the framework's values and warns.
  monitor->InvalidateCache("wl0");
  // The cache was dropped just above, so the read has to ask the agent; a kept answer would hide
  // the timeout.
  manager->SetResponder([](const std::string&) -> testing::FakeAgentManager::Answer {
    return quelt::unexpected(TlmStatus::Timeout);
  });
  ASSERT_TRUE(m_utils.UpdateDot11BasicProperties(adapter, "wl0"));
  EXPECT_EQ(adapter.m_dot11Ssid, "Framework");
  EXPECT_EQ(adapter.m_dot11SecurityStandard, NetDot11SecurityStandard::Wpa2Personal);
  EXPECT_EQ(m_sink->CountContaining("Failed to get dot11 properties with error"), 1u);
  // The monitor is detached before it is stopped, so the reader does not hold a stopped one.
  m_utils.SetUserSessionMonitor(nullptr);
  EXPECT_EQ(monitor->Stop(), TlmStatus::Success);
}

// What the connected event says of a Wi-Fi network, by what the framework read (its name, and
// WPA2 personal) and what the console user's agent answers.
TEST_F(NetTrackerUtilsTest, TheAgentsAnswersAsTheConnectedEventTellsThem) {
  const std::string name32 = "Thirty-two bytes of network name";  // 32 bytes
  ASSERT_EQ(name32.size(), 32u);
  struct Case {
    const char* what;
    std::string framework;              // the name the framework read
    std::optional<std::string> answer;  // the agent's reply; none: it has no stream
    // When set, the answer above is not delivered: the responder reports a timeout in its place.
    bool late;
    std::optional<std::string> ssid;    // of the event; none: absent
    NetDot11SecurityStandard security;
  };
  const auto reply = [](const std::string& ssid, int security) {
    return std::string(R"({"interface":"wl0","messageName":5,"security":)") +
           std::to_string(security) + R"(,"ssid":")" + ssid + R"("})";
  };
  const std::vector<Case> cases = {
      {"valid", "Office", reply("Guest", 9), false, "Guest",
       NetDot11SecurityStandard::Wpa2Enterprise},
      {"32 bytes", "Office", reply(name32, 11), false, name32,
       NetDot11SecurityStandard::Wpa3Personal},
      {"unreadable", "Office", reply("", 16), false, "Office",
       NetDot11SecurityStandard::Wpa2Personal},
      {"name, security unknown", "Office", reply("Guest", 16), false, "Guest",
       NetDot11SecurityStandard::Wpa2Personal},
      {"absent", "Office", std::nullopt, false, "Office", NetDot11SecurityStandard::Wpa2Personal},
      {"late", "Office", reply("Guest", 9), true, "Office",
       NetDot11SecurityStandard::Wpa2Personal},
      // Bytes that are not UTF-8 make no name, in any locale.
      {"not UTF-8", "caf\xe9", std::nullopt, false, std::nullopt,
       NetDot11SecurityStandard::Wpa2Personal},
      {"32 bytes of the framework", name32, std::nullopt, false, name32,
       NetDot11SecurityStandard::Wpa2Personal},
  };
  for (const Case& c : cases) {
    SetWifi(c.framework, 4);
    auto manager = std::make_shared<testing::FakeAgentManager>();
    // A case without an answer is one where the agent cannot be reached at all, unlike the late
    // case, where it is reached but gives no reply in time.
    manager->SetHasStream(c.answer.has_value());
    manager->SetResponder(
        [&c](const std::string& request) -> testing::FakeAgentManager::Answer {
          if (request.find("\"messageName\":6") != std::string::npos) {
            return std::string(R"({"locationService":true,"messageName":6})");
          }
          if (c.late) {
            return quelt::unexpected(TlmStatus::Timeout);  // the reply wait is over
          }
          // The answer is read without a check, which relies on cases without one having no stream
          // to send a request over.
          return *c.answer;
        });
    auto monitor = std::make_shared<NetUserSessionMonitor>(manager);
    ASSERT_EQ(monitor->Start(), TlmStatus::Success);
    // Both branches leave the monitor authorised, so that each case tests the in-session query and
    // not the bypass before it.
    if (c.answer) {
      ASSERT_EQ(monitor->RetrieveLocationServiceStatus(), TlmStatus::Success) << c.what;
    } else {
      // Authorised before the agent went away.
      manager->Deliver(TlmOpCode::TlmToServiceMessage,
                       R"({"locationService":true,"messageName":6})");
    }
    m_utils.SetUserSessionMonitor(monitor);
    // A new adapter for each case, so that no name or security is left over from the one before.
    NetAdapterMacos adapter;
    ASSERT_TRUE(m_utils.UpdateDeviceInfo(adapter, "wl0")) << c.what;
    ASSERT_TRUE(m_utils.UpdateDot11BasicProperties(adapter, "wl0")) << c.what;
    // The adapter keeps the name's raw bytes, and building the event is what checks them. For
    // "caf\xe9" the reader succeeds, yet the event has no name.
    const NetL2Connected event(adapter);
    EXPECT_EQ(event.m_dot11Ssid, c.ssid) << c.what;
    EXPECT_EQ(adapter.m_dot11SecurityStandard, c.security) << c.what;
    m_utils.SetUserSessionMonitor(nullptr);
    EXPECT_EQ(monitor->Stop(), TlmStatus::Success);
  }
  // The count spans the whole loop: only the one case whose name is not UTF-8 may log this.
  EXPECT_EQ(m_sink->CountContaining("ssid UTF8 conversion falied."), 1u);
}

TEST_F(NetTrackerUtilsTest, SignalAndCountersReachEverySampler) {
  SetWifi("Net", 4);
  NetAdapterMacos adapter;
  // Deliberately not the interface read below. The signal reader goes by its name argument, wl0,
  // and not by the adapter's own name.
  adapter.m_interfaceName = "en7";
  const auto forwarder = SomeForwarder();
  // The samplers exist per forwarder, so without this registration the readers would have none to
  // fill.
  ASSERT_TRUE(adapter.AddForwarderStats(forwarder, std::chrono::seconds(60)));
  ASSERT_TRUE(m_utils.UpdateDot11StatsProperties(adapter, "wl0"));
  EXPECT_EQ(adapter.m_dot11Rssi, -60);
  EXPECT_EQ(adapter.m_dot11SignalQuality,
            static_cast<uint32_t>(NetAdapter::QualityFromRssi(-60)));
  auto& stats = **adapter.GetForwarderStats(forwarder);
  EXPECT_EQ(stats.m_rssi.Size(), 1u);
  EXPECT_EQ(stats.m_dot11TxSpeed.Size(), 1u);
  EXPECT_FALSE(m_utils.UpdateDot11StatsProperties(adapter, "en7"));

  Ip({"link", "set", "en7p", "up"});
  Ip({"link", "set", "en7", "up"});
  ASSERT_TRUE(m_utils.UpdateNetStatsProperties(adapter, "EN7"));
  // Holds if at least one of the two byte counters has taken a sample.
  EXPECT_FALSE(stats.m_rxBytes.Empty() && stats.m_txBytes.Empty());
  EXPECT_EQ(stats.m_linkTxSpeed.Size(), 1u);
  EXPECT_EQ(stats.m_linkRxSpeed.Size(), 1u);
  EXPECT_FALSE(m_utils.UpdateNetStatsProperties(adapter, "nope0"));
  // Both start at 1 so that the zeros expected below prove that the failed lookup wrote them.
  uint64_t received = 1;
  uint64_t sent = 1;
  // The call below takes no name and goes by the adapter's own, so the missing interface has to be
  // set here.
  adapter.m_interfaceName = "nope0";
  adapter.GetCurrentTxBytes(received, sent);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(m_sink->CountContaining("Cannot retrieve data tx info for nope0"), 1u);
}

}  // namespace
}  // namespace telemetry::macos
