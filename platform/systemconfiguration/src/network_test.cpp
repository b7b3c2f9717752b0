// The network keys, the network configuration and their change notifications, over veth links
// of a private network namespace.
#include <SystemConfiguration/SystemConfiguration.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "networkState.h"
#include "systemconfiguration/Control.h"
#include "testSupport/netNamespace.h"
#include "testSupport/waitFor.h"

namespace {

namespace control = platform::systemconfiguration::control;
using telemetry::testing::NetNamespace;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// Changes the host with `ip` commands and the settings with the control interface, then reads the
// outcome back through the SystemConfiguration calls. `Value` reads single keys, `Interfaces` and
// `Services` flatten the configuration into strings that compare in one step, and `Watcher`
// gathers the keys that a store's callout hears on a run-loop thread. The kernel may report
// carrier a moment after a command returns, so the tests wait for such states before they read
// what depends on them. Settings belong to the whole process, so the tests that change them call
// `control::Reset` at both ends. The environment is registered during static initialization,
// before the tests run, and googletest owns it.
const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new telemetry::testing::NetNamespaceEnvironment);

// A failed ASSERT leaves just this helper: the test is marked as failed, with the command's
// output, but goes on with its next line.
void Ip(const std::vector<std::string>& arguments) {
  std::string output;
  ASSERT_TRUE(NetNamespace::Ip(arguments, &output)) << output;
}

// A veth pair with fixed link addresses, both ends down.
void AddPair(const std::string& a, const std::string& macA, const std::string& b,
             const std::string& macB) {
  // The addresses are given so that the tests can compare the hardware address text exactly.
  Ip({"link", "add", a, "address", macA, "type", "veth", "peer", "name", b, "address", macB});
}

// The placeholder lets a missing string take part in a comparison, where it shows up as a readable
// mismatch.
std::string Text(CFStringRef string) {
  return string != nullptr ? CFStringGetCStringPtr(string, kCFStringEncodingUTF8) : "(null)";
}

// The caller releases the result.
CFStringRef Make(const std::string& text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

// The value of a key, released at the end of the test's scope.
class Value {
 public:
  // Reads the key once, at construction. To see a later state a test must make a new `Value`,
  // which is why the waiting lambdas build one on each try.
  explicit Value(const std::string& key) {
    CFStringRef name = Make(key);
    m_value = static_cast<CFDictionaryRef>(SCDynamicStoreCopyValue(nullptr, name));
    CFRelease(name);
  }
  ~Value() {
    if (m_value != nullptr) {
      CFRelease(m_value);
    }
  }
  bool Exists() const { return m_value != nullptr; }
  // The result is borrowed from the dictionary and lives as long as this object holds it.
  // Comparing it with kCFBooleanTrue after a temporary `Value` has gone is fine, as the booleans
  // are constants.
  CFTypeRef Get(CFStringRef property) const {
    return m_value != nullptr ? CFDictionaryGetValue(m_value, property) : nullptr;
  }
  // A missing key or property gives an empty list, because the loop tests the array for null
  // before it asks for the count.
  std::vector<std::string> Texts(CFStringRef property) const {
    std::vector<std::string> texts;
    auto array = static_cast<CFArrayRef>(Get(property));
    for (CFIndex i = 0; array != nullptr && i < CFArrayGetCount(array); ++i) {
      texts.push_back(Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, i))));
    }
    return texts;
  }

 private:
  CFDictionaryRef m_value = nullptr;
};

std::string Interface(const std::string& name, const std::string& entity) {
  return "State:/Network/Interface/" + name + "/" + entity;
}

TEST(NetworkKeys, FollowTheLinkStateAndTheAddressesOfAnInterface) {
  TLM_REQUIRE_NET_NAMESPACE();
  AddPair("k0", "02:00:00:00:10:01", "k1", "02:00:00:00:10:02");
  // Both ends start down. The key is there all the same, with the value false, as the link exists.
  EXPECT_EQ(Value(Interface("k0", "Link")).Get(kSCPropNetLinkActive), kCFBooleanFalse);
  EXPECT_FALSE(Value(Interface("k0", "IPv4")).Exists());
  EXPECT_FALSE(Value(Interface("lo", "Link")).Exists()) << "the loopback has no link";
  EXPECT_TRUE(Value(Interface("lo", "IPv4")).Exists());

  // Both ends have to be up, since a veth end has carrier only while its peer is up.
  Ip({"link", "set", "k0", "up"});
  Ip({"link", "set", "k1", "up"});
  Ip({"addr", "add", "10.9.0.2/24", "dev", "k0"});
  Ip({"addr", "add", "10.9.0.3/16", "dev", "k0"});
  Ip({"addr", "add", "2001:db8::2/64", "dev", "k0"});
  // The IP keys depend on the link being active, so they are read after this wait and not straight
  // after the commands.
  EXPECT_TRUE(telemetry::testing::WaitFor([] {
    return Value(Interface("k0", "Link")).Get(kSCPropNetLinkActive) == kCFBooleanTrue;
  }));
  const Value ipv4(Interface("k0", "IPv4"));
  EXPECT_THAT(ipv4.Texts(kSCPropNetIPv4Addresses), ElementsAre("10.9.0.2", "10.9.0.3"));
  EXPECT_THAT(ipv4.Texts(kSCPropNetIPv4SubnetMasks), ElementsAre("255.255.255.0", "255.255.0.0"));
  const Value ipv6(Interface("k0", "IPv6"));
  const auto addresses = ipv6.Texts(kSCPropNetIPv6Addresses);
  // Looks for one address among several, because the kernel can add a link-local address of its
  // own. That one has a 64-bit prefix as well, so the loop below holds for it.
  ASSERT_THAT(addresses, ::testing::Contains("2001:db8::2"));
  auto prefixes = static_cast<CFArrayRef>(ipv6.Get(kSCPropNetIPv6PrefixLength));
  // The two arrays must be equally long, as a prefix length belongs to the address at the same
  // index.
  ASSERT_EQ(CFArrayGetCount(prefixes), static_cast<CFIndex>(addresses.size()));
  for (size_t i = 0; i < addresses.size(); ++i) {
    int prefix = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(prefixes, CFIndex(i))),
                     kCFNumberIntType, &prefix);
    EXPECT_EQ(prefix, 64) << addresses[i];
    EXPECT_EQ(addresses[i].find('%'), std::string::npos) << "no zone in " << addresses[i];
  }

  // The IP state goes with the link, though the kernel keeps the static addresses: without
  // carrier (the peer down, which the kernel tells a moment later), and with the link set down.
  auto ipState = [] {
    return Value(Interface("k0", "IPv4")).Exists() || Value(Interface("k0", "IPv6")).Exists();
  };
  // `down[2]` is the device name in the command. The first round takes the carrier away by setting
  // the peer down, the second sets k0 itself down; both must end in the same state.
  for (const std::vector<std::string>& down :
       {std::vector<std::string>{"link", "set", "k1", "down"},
        std::vector<std::string>{"link", "set", "k0", "down"}}) {
    Ip(down);
    EXPECT_TRUE(telemetry::testing::WaitFor([] {
      return Value(Interface("k0", "Link")).Get(kSCPropNetLinkActive) == kCFBooleanFalse;
    })) << down[2];
    EXPECT_FALSE(ipState()) << down[2];
    // Puts the device of this round back up and waits for both IPv4 addresses, so the next round
    // starts from an active link.
    Ip({"link", "set", down[2], "up"});
    EXPECT_TRUE(telemetry::testing::WaitFor(
        [] { return Value(Interface("k0", "IPv4")).Texts(kSCPropNetIPv4Addresses).size() == 2; }))
        << down[2];
  }
  // The link stays active here, so the key goes for want of addresses and not because of the link
  // state.
  Ip({"addr", "flush", "dev", "k0"});
  EXPECT_FALSE(Value(Interface("k0", "IPv4")).Exists());
  EXPECT_FALSE(Value(Interface("k9", "Link")).Exists());
  // A key outside the network prefixes gives null without any look at the interfaces.
  EXPECT_FALSE(Value("State:/Users/Nobody").Exists());
}

// The interface objects of SCNetworkInterfaceCopyAll by BSD name: "type|address|display name".
std::map<std::string, std::string> Interfaces() {
  std::map<std::string, std::string> found;
  CFArrayRef all = SCNetworkInterfaceCopyAll();
  for (CFIndex i = 0; i < CFArrayGetCount(all); ++i) {
    auto interface = static_cast<SCNetworkInterfaceRef>(CFArrayGetValueAtIndex(all, i));
    // The strings are copied out before the array is released, since the interface objects are
    // borrowed from it.
    found[Text(SCNetworkInterfaceGetBSDName(interface))] =
        Text(SCNetworkInterfaceGetInterfaceType(interface)) + "|" +
        Text(SCNetworkInterfaceGetHardwareAddressString(interface)) + "|" +
        Text(SCNetworkInterfaceGetLocalizedDisplayName(interface));
  }
  CFRelease(all);
  return found;
}

// The services of a preferences session by their interfaces' names: "id|IPv4 on|IPv6 on".
std::map<std::string, std::string> Services() {
  std::map<std::string, std::string> found;
  CFStringRef name = Make("test");
  SCPreferencesRef prefs = SCPreferencesCreate(kCFAllocatorDefault, name, nullptr);
  CFRelease(name);
  CFArrayRef all = SCNetworkServiceCopyAll(prefs);
  for (CFIndex i = 0; i < CFArrayGetCount(all); ++i) {
    auto service = static_cast<SCNetworkServiceRef>(CFArrayGetValueAtIndex(all, i));
    std::string text = Text(SCNetworkServiceGetServiceID(service));
    // The order of this list fixes the order in the text: IPv4 first, then IPv6. A service without
    // the protocol reads as off.
    for (CFStringRef type : {kSCNetworkProtocolTypeIPv4, kSCNetworkProtocolTypeIPv6}) {
      SCNetworkProtocolRef protocol = SCNetworkServiceCopyProtocol(service, type);
      text += protocol != nullptr && SCNetworkProtocolGetEnabled(protocol) ? "|on" : "|off";
      if (protocol != nullptr) {
        CFRelease(protocol);
      }
    }
    found[Text(SCNetworkInterfaceGetBSDName(SCNetworkServiceGetInterface(service)))] = text;
  }
  CFRelease(all);
  CFRelease(prefs);
  return found;
}

TEST(NetworkConfiguration, ListsTheLinksAsInterfacesWithOneServiceEachAndTakesTheControlsSay) {
  TLM_REQUIRE_NET_NAMESPACE();
  // Drops what an earlier test in the same process may have set.
  control::Reset();
  AddPair("c0", "02:00:00:00:20:01", "c1", "02:00:00:00:20:02");
  auto interfaces = Interfaces();
  // The loopback has an empty configuration type, so it is no interface here and has no service
  // below.
  EXPECT_EQ(interfaces.count("lo"), 0u);
  EXPECT_EQ(interfaces["c0"], "Ethernet|02:00:00:00:20:01|Ethernet");
  EXPECT_EQ(interfaces["c1"], "Ethernet|02:00:00:00:20:02|Ethernet");

  const std::string id = platform::systemconfiguration::ServiceIdFor("c0");
  // The groups of 8, 4, 4, 4 and 12 digits are those `ServiceIdFor` prints.
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                          "[0-9A-F]{12}"));
  EXPECT_NE(id, platform::systemconfiguration::ServiceIdFor("c1"));
  auto services = Services();
  EXPECT_EQ(services["c0"], id + "|on|on");
  EXPECT_EQ(services.count("lo"), 0u);

  // The type changes the display name with it, from "Ethernet" to "Wi-Fi", while the hardware
  // address stays the host's.
  control::SetInterfaceType("c1", "IEEE80211");
  control::SetProtocolEnabled("c0", "IPv6", false);
  // The refused protocol must leave the others alone, which the "on|off" below confirms: IPv4 is
  // still on.
  EXPECT_FALSE(control::SetProtocolEnabled("c0", "AppleTalk", false));
  EXPECT_EQ(Interfaces()["c1"], "IEEE80211|02:00:00:00:20:02|Wi-Fi");
  EXPECT_EQ(Services()["c0"], id + "|on|off");
  Ip({"link", "set", "c0", "name", "c7"});  // another name is another service
  EXPECT_EQ(Services().count("c0"), 0u);
  // The IPv6 setting made for c0 stays with that name, so c7 starts with both protocols on.
  EXPECT_EQ(Services()["c7"], platform::systemconfiguration::ServiceIdFor("c7") + "|on|on");
  control::SetServiceExists("c7", false);
  // A set display name wins over the one derived from the type; the type itself stays IEEE80211.
  control::SetInterfaceDisplayName("c1", "AirPort");
  EXPECT_EQ(Services().count("c7"), 0u);
  EXPECT_EQ(Interfaces()["c1"], "IEEE80211|02:00:00:00:20:02|AirPort");
  // An empty type is a setting of its own: it hides the interface and its service, while the link
  // still exists.
  control::SetInterfaceType("c1", "");
  EXPECT_EQ(Interfaces().count("c1"), 0u);
  EXPECT_EQ(Services().count("c1"), 0u);

  // A service found by its identifier, and one that is gone.
  CFStringRef name = Make("test");
  SCPreferencesRef prefs = SCPreferencesCreate(kCFAllocatorDefault, name, nullptr);
  // `nullopt` brings back the host's type and with it the service. The session was opened while c1
  // had none, so finding it below shows that a session does not freeze the services at its
  // creation.
  control::SetInterfaceType("c1", std::nullopt);
  CFStringRef c1 = Make(platform::systemconfiguration::ServiceIdFor("c1"));
  SCNetworkServiceRef service = SCNetworkServiceCopy(prefs, c1);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(Text(SCNetworkInterfaceGetBSDName(SCNetworkServiceGetInterface(service))), "c1");
  // `id` was made from "c0", which no link has carried since the rename.
  CFStringRef gone = Make(id);
  EXPECT_EQ(SCNetworkServiceCopy(prefs, gone), nullptr);
  EXPECT_EQ(SCPreferencesCreate(kCFAllocatorDefault, nullptr, nullptr), nullptr);
  // The explicit casts give objects of different types one common type, which the braced list
  // needs.
  for (CFTypeRef object :
       {CFTypeRef(service), CFTypeRef(c1), CFTypeRef(gone), CFTypeRef(prefs), CFTypeRef(name)}) {
    CFRelease(object);
  }
  control::Reset();
}

// A store that watches the five network patterns, with its run-loop source in a thread's loop;
// it gathers the keys its callout hears.
class Watcher {
 public:
  Watcher() {
    // `info` is this object, with no retain or release callbacks, so the object must outlive the
    // callouts; the destructor sees to that.
    SCDynamicStoreContext context{0, this, nullptr, nullptr, nullptr};
    CFStringRef name = Make("network test");
    m_store = SCDynamicStoreCreate(kCFAllocatorDefault, name, Callout, &context);
    CFRelease(name);
    CFMutableArrayRef patterns =
        CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (const char* pattern :
         {"State:/Network/Interface/.*/IPv4", "State:/Network/Interface/.*/IPv6",
          "State:/Network/Interface/.*/Link", "Setup:/Network/Service/.*/IPv4",
          "Setup:/Network/Service/.*/IPv6"}) {
      CFStringRef text = Make(pattern);
      CFArrayAppendValue(patterns, text);
      CFRelease(text);
    }
    // Watches by patterns alone, so interfaces and services that do not exist yet are covered too.
    EXPECT_TRUE(SCDynamicStoreSetNotificationKeys(m_store, nullptr, patterns));
    CFRelease(patterns);
    CFRunLoopSourceRef source = SCDynamicStoreCreateRunLoopSource(kCFAllocatorDefault, m_store, 0);
    std::promise<CFRunLoopRef> started;
    m_thread = std::thread([&] {
      CFRunLoopRef loop = CFRunLoopGetCurrent();
      // Retained so that the destructor can still use the loop from another thread.
      CFRetain(loop);
      CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
      // Told after the source was added, so when the constructor returns the loop already has it.
      // The loop holds its own reference, and the constructor can release the source.
      started.set_value(loop);
      CFRunLoopRun();
    });
    m_loop = started.get_future().get();
    CFRelease(source);
  }
  ~Watcher() {
    // The order matters: stopping the loop lets the thread end, and the join makes sure that no
    // callout runs any more before the store and the members go.
    CFRunLoopStop(m_loop);
    m_thread.join();
    CFRelease(m_loop);
    CFRelease(m_store);
  }

  // Waits until every key of `expected` was heard; the keys heard until then, in order.
  std::vector<std::string> WaitFor(const std::set<std::string>& expected) {
    std::unique_lock lock(m_mutex);
    // Gives up after ten seconds and returns what was heard by then, so a missing key shows as a
    // failed match in the test and not as a hang.
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::all_of(expected.begin(), expected.end(), [&](const std::string& key) {
        return std::find(m_heard.begin(), m_heard.end(), key) != m_heard.end();
      });
    });
    std::vector<std::string> heard;
    // Empties the list, so a key counts for one call. Keys heard between two calls belong to the
    // next one, which is how an unexpected notification is caught.
    heard.swap(m_heard);
    return heard;
  }

 private:
  // Runs on the loop's thread, hence the lock. `Text` copies each key, so nothing refers to `keys`
  // after the return.
  static void Callout(SCDynamicStoreRef, CFArrayRef keys, void* info) {
    auto* self = static_cast<Watcher*>(info);
    std::lock_guard lock(self->m_mutex);
    for (CFIndex i = 0; i < CFArrayGetCount(keys); ++i) {
      self->m_heard.push_back(Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys, i))));
    }
    self->m_changed.notify_all();
  }

  SCDynamicStoreRef m_store = nullptr;
  CFRunLoopRef m_loop = nullptr;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_heard;
};

TEST(NetworkNotifications, TellOfEveryKeyWhoseValueChangedAndOfNoOther) {
  TLM_REQUIRE_NET_NAMESPACE();
  control::Reset();
  // Made before the links, so that their first appearance counts as a change.
  Watcher watcher;
  // The identifier comes from the name alone, so the keys can be written down before the links
  // exist.
  const std::string s0 =
      "Setup:/Network/Service/" + platform::systemconfiguration::ServiceIdFor("n0") + "/";
  const std::string s1 =
      "Setup:/Network/Service/" + platform::systemconfiguration::ServiceIdFor("n1") + "/";

  AddPair("n0", "02:00:00:00:30:01", "n1", "02:00:00:00:30:02");
  // New links bring a Link key and the two service keys each. The match allows extra keys, since
  // the kernel's messages may arrive in several bursts with a comparison after each.
  EXPECT_THAT(watcher.WaitFor({Interface("n0", "Link"), Interface("n1", "Link"), s0 + "IPv4",
                               s0 + "IPv6", s1 + "IPv4", s1 + "IPv6"}),
              IsSupersetOf({Interface("n0", "Link"), s0 + "IPv4", s1 + "IPv6"}));

  Ip({"link", "set", "n0", "up"});
  Ip({"link", "set", "n1", "up"});
  // The IPv6 keys come without an address being added, because the kernel gives an active link its
  // link-local address.
  auto heard = watcher.WaitFor({Interface("n0", "Link"), Interface("n1", "Link"),
                                Interface("n0", "IPv6"), Interface("n1", "IPv6")});
  EXPECT_THAT(heard, IsSupersetOf({Interface("n0", "Link"), Interface("n0", "IPv6")}));

  // A change that leaves every value as it was tells nothing: the next key heard is the one
  // of the address added after it.
  Ip({"link", "set", "n0", "mtu", "1400"});
  Ip({"addr", "add", "10.9.2.2/24", "dev", "n1"});
  // The exact match also proves the silence about the MTU, as a key told for it would stand in the
  // same list.
  EXPECT_THAT(watcher.WaitFor({Interface("n1", "IPv4")}), ElementsAre(Interface("n1", "IPv4")));

  // The control's changes are told before it returns.
  control::SetProtocolEnabled("n0", "IPv4", false);
  // Turning IPv4 off alters that one dictionary, so neither the IPv6 key of the service nor a
  // State key may be told.
  EXPECT_THAT(watcher.WaitFor({s0 + "IPv4"}), ElementsAre(s0 + "IPv4"));
  control::SetServiceExists("n1", false);
  // Both keys of the service go, while the link n1 and its address stay. The order of the two is
  // left open.
  EXPECT_THAT(watcher.WaitFor({s1 + "IPv4", s1 + "IPv6"}),
              ::testing::UnorderedElementsAre(s1 + "IPv4", s1 + "IPv6"));

  Ip({"link", "del", "n0"});  // both ends go
  // The service keys of n1 are not awaited, as they went with its service above. Its IPv4 key goes
  // with the address added earlier.
  EXPECT_THAT(watcher.WaitFor({Interface("n0", "Link"), Interface("n1", "Link"),
                               Interface("n1", "IPv4"), s0 + "IPv4", s0 + "IPv6"}),
              IsSupersetOf({Interface("n0", "Link"), Interface("n1", "IPv4"), s0 + "IPv6"}));
  control::Reset();
}

// Needs no namespace, since the keys are joined from text and no interface is looked up; "en0"
// even serves as a service identifier.
TEST(NetworkKeys, KeysAreMadeFromTheirParts) {
  CFStringRef en0 = Make("en0");
  CFStringRef link = SCDynamicStoreKeyCreateNetworkInterfaceEntity(
      kCFAllocatorDefault, kSCDynamicStoreDomainState, en0, kSCEntNetLink);
  CFStringRef setup = SCDynamicStoreKeyCreateNetworkServiceEntity(
      kCFAllocatorDefault, kSCDynamicStoreDomainSetup, en0, kSCEntNetIPv6);
  EXPECT_EQ(Text(link), "State:/Network/Interface/en0/Link");
  EXPECT_EQ(Text(setup), "Setup:/Network/Service/en0/IPv6");
  // One null part is enough for a null result.
  EXPECT_EQ(SCDynamicStoreKeyCreateNetworkInterfaceEntity(kCFAllocatorDefault, nullptr, en0,
                                                          kSCEntNetLink),
            nullptr);
  for (CFStringRef s : {en0, link, setup}) {
    CFRelease(s);
  }
}

}  // namespace
