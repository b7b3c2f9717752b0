// The network change watcher over the SystemConfiguration stand-in, with links of a private
// network namespace.
#include "trackers/netTracker/macos/netEventWatcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "macos/utils/cfStringUtils.h"
#include "systemconfiguration/Control.h"
#include "testSupport/netNamespace.h"
#include "testSupport/waitFor.h"

namespace telemetry::macos {
namespace {

namespace control = platform::systemconfiguration::control;
using testing::NetNamespace;
using testing::WaitFor;

// Registered while globals are initialised, so it is set up before the first test; googletest owns
// the object.
const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new testing::NetNamespaceEnvironment);

_NetPhysicalAddress Address(std::initializer_list<uint8_t> bytes) {
  _NetPhysicalAddress address;
  for (uint8_t byte : bytes) {
    address.m_address[address.m_length++] = byte;
  }
  return address;
}

TEST(TlmMakeFromTest, ReadsHexadecimalGroupsIntoAtMost32Bytes) {
  struct Case {
    std::string text;
    _NetPhysicalAddress expected;
  };
  std::string thirtyTwo = "1";
  // The loop adds 31 groups to the first one, which makes 32, the most that fit; the last case
  // adds a 33rd.
  for (int i = 1; i < 32; ++i) {
    thirtyTwo += ":1";
  }
  _NetPhysicalAddress all32;
  all32.m_length = 32;
  all32.m_address.fill(1);
  const std::vector<Case> cases = {
      {"a0:99:9b:1:2:ff", Address({0xa0, 0x99, 0x9b, 0x01, 0x02, 0xff})},
      {"", {}},
      {" 0x1f:zz:123", Address({0x1f, 0x00, 0x23})},  // white space, prefix, no digits, low byte
      {"AB", Address({0xab})},
      {thirtyTwo, all32},
      {thirtyTwo + ":1", {}},  // more than an address holds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TlmMakeFrom(c.text), c.expected) << c.text;
  }
}

// Gives each test a veth pair, en7 and its peer en7p, with known hardware addresses, and a watcher
// that is subscribed but not started. Events are collected in the order in which the handler gets
// them.
class NetTrackerEventWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TLM_REQUIRE_NET_NAMESPACE();
    Ip({"link", "add", "en7", "address", "02:00:00:00:00:07", "type", "veth", "peer", "name",
        "en7p", "address", "02:00:00:00:00:08"});
    // The handler runs on the run-loop thread, or on the test's own when NotifyListener is called
    // directly, hence the mutex around m_events.
    m_connection = m_watcher->SubscribeNetEvent([this](const NetEvent& event) {
      std::lock_guard lock(m_mutex);
      m_events.push_back(event);
    });
  }
  void TearDown() override {
    // Stopping first matters: m_events and m_mutex are declared after the connection and so
    // destroyed before it, and a late event would touch them.
    m_watcher->Stop();
    NetNamespace::Ip({"link", "del", "en7"});
    control::Reset();
  }
  static void Ip(const std::vector<std::string>& arguments) {
    // A failed assertion in a helper leaves only the helper, so the calling test runs on, marked
    // as failed.
    std::string output;
    ASSERT_TRUE(NetNamespace::Ip(arguments, &output)) << output;
  }
  std::vector<NetEvent> Events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  bool WaitEvents(size_t count) {
    // Waits for at least this many events; a test that wants exactly that many checks the size
    // afterwards.
    return WaitFor([&] { return Events().size() >= count; });
  }
  // The identifier of the service of `name`.
  static std::string ServiceOf(const std::string& name) {
    // Empty when no service has an interface of that name. The services come from a Copy function
    // and are released here; the interface, its name and the service identifier are borrowed and
    // must be read before that.
    CFStringRef prefsName = CreateCFStringFromString("test");
    SCPreferencesRef prefs = SCPreferencesCreate(kCFAllocatorDefault, prefsName, nullptr);
    CFArrayRef services = SCNetworkServiceCopyAll(prefs);
    std::string id;
    for (CFIndex i = 0; i < CFArrayGetCount(services); ++i) {
      auto service = static_cast<SCNetworkServiceRef>(CFArrayGetValueAtIndex(services, i));
      if (GetStringFromCFString(SCNetworkInterfaceGetBSDName(
              SCNetworkServiceGetInterface(service))) == name) {
        id = GetStringFromCFString(SCNetworkServiceGetServiceID(service));
      }
    }
    CFRelease(services);
    CFRelease(prefs);
    CFRelease(prefsName);
    return id;
  }
  void StartRunning() {
    m_watcher->Start();
    // Start returns before the run loop has its source; without the wait, a change told right away
    // could come too early.
    ASSERT_TRUE(WaitFor([&] { return m_watcher->Running(); }));
  }

  std::shared_ptr<NetEventWatcher> m_watcher = std::make_shared<NetEventWatcher>();
  quelt::SignalConnection m_connection;
  std::mutex m_mutex;
  std::vector<NetEvent> m_events;
};

TEST_F(NetTrackerEventWatcherTest, ChangedKeysBecomeOneEventEachInOrder) {
  StartRunning();
  const std::string service = ServiceOf("en7");
  ASSERT_FALSE(service.empty());
  // Four keys but three events: the third names a service that does not exist. It stands before
  // the last key, so an event wrongly made from it would show up in events[2].
  control::NotifyKeysChanged({"State:/Network/Interface/en7/Link",
                              "Setup:/Network/Service/" + service + "/IPv4",
                              "Setup:/Network/Service/00000000-0000-0000-0000-000000000000/IPv6",
                              "State:/Network/Interface/EN7/IPv6"});
  ASSERT_TRUE(WaitEvents(3));
  const _NetPhysicalAddress en7 = Address({2, 0, 0, 0, 0, 7});
  const std::vector<NetEvent> events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].m_interfaceName, "en7");
  EXPECT_EQ(events[0].m_type, NetNotifTypeFlag::ConnectionChange);
  EXPECT_EQ(events[0].m_physicalAddress, en7);
  EXPECT_EQ(events[1].m_interfaceName, "en7");
  EXPECT_EQ(events[1].m_type, NetNotifTypeFlag::PropertyChange);
  EXPECT_EQ(events[1].m_physicalAddress, en7);
  // The name as the key gives it; the address found without regard to case.
  EXPECT_EQ(events[2].m_interfaceName, "EN7");
  EXPECT_EQ(events[2].m_type, NetNotifTypeFlag::PropertyChange);
  EXPECT_EQ(events[2].m_physicalAddress, en7);
}

TEST_F(NetTrackerEventWatcherTest, KeysOfAnotherShapeGiveNothingAndUnknownInterfacesNoAddress) {
  // Too few tokens, an unknown entity, an unknown kind and an empty name, in that order.
  for (const char* key :
       {"State:/Network/Interface/en7", "State:/Network/Interface/en7/AirPort",
        "State:/Network/Global/en7/IPv4", "State:/Network/Interface//Link"}) {
    CFStringRef text = CreateCFStringFromString(key);
    // Called directly, so no run loop is needed and any event is there on return. The store
    // argument is not used and may be null.
    m_watcher->NotifyListener(nullptr, text);
    CFRelease(text);
  }
  EXPECT_TRUE(Events().empty());
  CFStringRef text = CreateCFStringFromString("State:/Network/Interface/en9/Link");
  m_watcher->NotifyListener(nullptr, text);
  CFRelease(text);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].m_interfaceName, "en9");
  EXPECT_EQ(Events()[0].m_physicalAddress.m_length, 0u);
}

TEST_F(NetTrackerEventWatcherTest, ALinkGoingUpIsAConnectionChange) {
  StartRunning();
  // A veth end has a carrier only when both ends are up, so the peer goes first and raising en7
  // completes the link.
  Ip({"link", "set", "en7p", "up"});
  Ip({"link", "set", "en7", "up"});
  ASSERT_TRUE(WaitFor([&] {
    // Looks for one matching event instead of counting, since going up can bring other changes
    // with it.
    for (const NetEvent& event : Events()) {
      if (event.m_interfaceName == "en7" && event.m_type == NetNotifTypeFlag::ConnectionChange) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(NetTrackerEventWatcherTest, StartsOnceStopsEvenBeforeItsLoopRanAndStartsAgain) {
  // A stop right after the start never hangs, whether or not the loop took its source.
  for (int i = 0; i < 20; ++i) {
    m_watcher->Start();
    m_watcher->Stop();
    EXPECT_FALSE(m_watcher->Running());
  }
  StartRunning();
  m_watcher->Start();  // no second task: one event per key
  control::NotifyKeysChanged({"State:/Network/Interface/en7/Link"});
  ASSERT_TRUE(WaitEvents(1));
  m_watcher->Stop();
  EXPECT_FALSE(m_watcher->Running());
  control::NotifyKeysChanged({"State:/Network/Interface/en7/Link"});
  StartRunning();
  control::NotifyKeysChanged({"State:/Network/Interface/en7/IPv4"});
  // The change told while stopped may wait for the new loop; the one told now arrives.
  ASSERT_TRUE(WaitFor([&] {
    // Only the last event is looked at, so it does not matter whether the Link change from the
    // stopped period was delivered first.
    const std::vector<NetEvent> events = Events();
    return !events.empty() && events.back().m_type == NetNotifTypeFlag::PropertyChange;
  }));
}

}  // namespace
}  // namespace telemetry::macos
