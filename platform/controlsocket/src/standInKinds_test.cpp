// The CoreWLAN, SystemConfiguration, window-server, AppKit and CoreLocation kinds: what a request
// line changes in the stand-in, and which lines are refused.
#include <CoreLocation/CoreLocation.h>
#include <CoreWLAN/CoreWLAN.h>
#include <SystemConfiguration/SystemConfiguration.h>
#include <gtest/gtest.h>

#include <string>

#include "appkit/Control.h"
#include "controlsocket/StandIns.h"
#include "corelocation/Control.h"
#include "corewlan/Control.h"
#include "systemconfiguration/Control.h"
#include "windowserver/Control.h"
#include "windowserver/PrivateCalls.h"

namespace platform::controlsocket {
namespace {

Registry Kinds() {
  Registry registry;
  RegisterStandInKinds(registry);
  return registry;
}

// The characters are copied into the result, so the text stays usable after the caller releases
// the CF string. A null string reads "(null)", which keeps it apart from an empty one.
std::string Text(CFStringRef s) {
  return s != nullptr ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : "(null)";
}

TEST(CoreWLANKinds, SetAndRemoveSimulatedInterfaces) {
  corewlan::control::Reset();
  const Registry registry = Kinds();
  EXPECT_EQ(registry.Handle(R"({"kind":"wlan.interface","name":"en0","ssid":"Office",)"
                            R"("phyMode":5,"security":4,"channel":{"number":36,"band":2},)"
                            R"("rssi":-60,"transmitRate":866.7})"),
            R"({"ok":true})");
  // A local list, which does not follow later requests: it has to be fetched again after the next
  // line is handled.
  auto interfaces = corewlan::control::Interfaces();
  // ASSERT, not EXPECT, because the checks below index the first element.
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].ssid, "Office");
  EXPECT_EQ(interfaces[0].phyMode, 5);
  EXPECT_EQ(interfaces[0].security, 4);
  ASSERT_TRUE(interfaces[0].channel);
  EXPECT_EQ(interfaces[0].channel->number, 36);
  EXPECT_EQ(interfaces[0].channel->band, 2);
  EXPECT_EQ(interfaces[0].rssi, -60);
  EXPECT_DOUBLE_EQ(interfaces[0].transmitRate, 866.7);

  // The whole state is replaced: what a line leaves out is reset.
  EXPECT_EQ(registry.Handle(R"({"kind":"wlan.interface","name":"en0"})"), R"({"ok":true})");
  // The same name replaces the entry and adds no second one; the count further down is still 1.
  interfaces = corewlan::control::Interfaces();
  EXPECT_EQ(interfaces[0].ssid, std::nullopt);
  EXPECT_FALSE(interfaces[0].channel);
  EXPECT_EQ(interfaces[0].security, kCWSecurityUnknown);

  // A name missing or empty, text for a number, a channel without its number, and a removal
  // without a name. Calling rfind with position 0 tests for a prefix, so the wording of the error
  // message is left open.
  for (const char* refused :
       {R"({"kind":"wlan.interface"})", R"({"kind":"wlan.interface","name":""})",
        R"({"kind":"wlan.interface","name":"en1","transmitRate":"fast"})",
        R"({"kind":"wlan.interface","name":"en1","channel":{"band":1}})",
        R"({"kind":"wlan.remove"})"}) {
    EXPECT_EQ(registry.Handle(refused).rfind(R"({"error":)", 0), 0u) << refused;
  }
  // Two of the refused lines name en1 and fail on a later member. The count of 1 shows that a
  // refused line leaves no half-made interface behind.
  EXPECT_EQ(corewlan::control::Interfaces().size(), 1u);
  EXPECT_EQ(registry.Handle(R"({"kind":"wlan.remove","name":"en0"})"),
            R"({"ok":true,"removed":true})");
  // Removing what is already gone is no error: the reply stays ok, and "removed" tells the two
  // cases apart.
  EXPECT_EQ(registry.Handle(R"({"kind":"wlan.remove","name":"en0"})"),
            R"({"ok":true,"removed":false})");
}

// The loopback, given a configuration type, as the configuration lists it: "type|display|IPv4|
// IPv6", or "absent".
std::string Loopback() {
  std::string found = "absent";
  CFArrayRef interfaces = SCNetworkInterfaceCopyAll();
  for (CFIndex i = 0; i < CFArrayGetCount(interfaces); ++i) {
    auto interface = static_cast<SCNetworkInterfaceRef>(CFArrayGetValueAtIndex(interfaces, i));
    // The interface is borrowed from the array and must not be released on its own. Its strings
    // are copied into the result before the array goes.
    if (Text(SCNetworkInterfaceGetBSDName(interface)) == "lo") {
      found = Text(SCNetworkInterfaceGetInterfaceType(interface)) + "|" +
              Text(SCNetworkInterfaceGetLocalizedDisplayName(interface));
    }
  }
  CFRelease(interfaces);
  if (found == "absent") {
    return found;
  }
  SCPreferencesRef prefs = SCPreferencesCreate(nullptr, CFSTR("kinds test"), nullptr);
  CFArrayRef services = SCNetworkServiceCopyAll(prefs);
  // Stays when no service belongs to the loopback, which gives for example "Ethernet|Loop|no
  // service".
  std::string protocols = "|no service";
  for (CFIndex i = 0; i < CFArrayGetCount(services); ++i) {
    auto service = static_cast<SCNetworkServiceRef>(CFArrayGetValueAtIndex(services, i));
    if (Text(SCNetworkInterfaceGetBSDName(SCNetworkServiceGetInterface(service))) != "lo") {
      continue;
    }
    // Drops the "|no service" text before the protocol states are appended.
    protocols.clear();
    // The order is fixed, IPv4 then IPv6, and the expected strings rely on it: "|off|on" means
    // IPv6 only.
    for (CFStringRef type : {kSCNetworkProtocolTypeIPv4, kSCNetworkProtocolTypeIPv6}) {
      SCNetworkProtocolRef protocol = SCNetworkServiceCopyProtocol(service, type);
      protocols += SCNetworkProtocolGetEnabled(protocol) ? "|on" : "|off";
      // A Copy function hands over a reference in each round, unlike the services read from the
      // array.
      CFRelease(protocol);
    }
  }
  CFRelease(services);
  CFRelease(prefs);
  return found + protocols;
}

TEST(SystemConfigurationKinds, GiveInterfacesTypesNamesAndServices) {
  systemconfiguration::control::Reset();
  const Registry registry = Kinds();
  // The rest of the test needs an interface that is unlisted until a line gives it a type, so it
  // stops here otherwise.
  ASSERT_EQ(Loopback(), "absent");
  EXPECT_EQ(registry.Handle(R"({"kind":"sc.interface","name":"lo","type":"Ethernet",)"
                            R"("displayName":"Loop"})"),
            R"({"ok":true})");
  // "Ethernet" (8), "|" (1), "Loop" (4) and "|on" (3) make 16 characters; the cut leaves out the
  // IPv6 state, which depends on the machine.
  EXPECT_EQ(Loopback().substr(0, 16), "Ethernet|Loop|on") << "IPv4 on, IPv6 as the host says";
  EXPECT_EQ(registry.Handle(R"({"kind":"sc.service","name":"lo","IPv4":false,"IPv6":true})"),
            R"({"ok":true})");
  EXPECT_EQ(Loopback(), "Ethernet|Loop|off|on");
  EXPECT_EQ(registry.Handle(R"({"kind":"sc.interface","name":"lo","displayName":null})"),
            R"({"ok":true})");
  EXPECT_EQ(Loopback(), "Ethernet|Ethernet|off|on") << "the type stays, the name is its type's";
  EXPECT_EQ(registry.Handle(R"({"kind":"sc.service","name":"lo","exists":false})"),
            R"({"ok":true})");
  // Only the service goes; the interface keeps its type and stays listed.
  EXPECT_EQ(Loopback(), "Ethernet|Ethernet|no service");

  // A null "exists" is refused, although null is a valid value for "type", "displayName" and the
  // protocols: a service has no default to go back to here.
  for (const char* refused : {R"({"kind":"sc.interface","type":"Ethernet"})",
                              R"({"kind":"sc.interface","name":"lo","type":7})",
                              R"({"kind":"sc.service","name":"lo","exists":null})",
                              R"({"kind":"sc.service","name":"lo","IPv6":"yes"})",
                              R"({"kind":"sc.service","name":""})"}) {
    EXPECT_EQ(registry.Handle(refused).rfind(R"({"error":)", 0), 0u) << refused;
  }
  // Null gives the type back to the host, which leaves the loopback unlisted as at the start.
  EXPECT_EQ(registry.Handle(R"({"kind":"sc.interface","name":"lo","type":null})"),
            R"({"ok":true})");
  EXPECT_EQ(Loopback(), "absent");
  systemconfiguration::control::Reset();
}

TEST(SystemConfigurationKinds, SetTheConsoleUser) {
  systemconfiguration::control::Reset();
  const Registry registry = Kinds();
  auto console = [] {
    CFStringRef user = SCDynamicStoreCopyConsoleUser(nullptr, nullptr, nullptr);
    // The text is taken before the release below; a null user means nobody is at the console.
    const std::string text = Text(user);
    if (user != nullptr) {
      CFRelease(user);
    }
    return text;
  };
  EXPECT_EQ(registry.Handle(R"({"kind":"sc.consoleUser","user":"root"})"), R"({"ok":true})");
  EXPECT_EQ(console(), "root");
  // An empty name reads back as a null string, not as an empty one.
  EXPECT_EQ(registry.Handle(R"({"kind":"sc.consoleUser","user":""})"), R"({"ok":true})");
  EXPECT_EQ(console(), "(null)");
  // Leaving "user" out is refused, while an explicit null is accepted further down.
  for (const char* refused : {R"({"kind":"sc.consoleUser"})",
                              R"({"kind":"sc.consoleUser","user":501})"}) {
    EXPECT_EQ(registry.Handle(refused).rfind(R"({"error":)", 0), 0u) << refused;
  }
  EXPECT_EQ(console(), "(null)");
  // Only the reply is checked, since the user now comes from the host's own record.
  EXPECT_EQ(registry.Handle(R"({"kind":"sc.consoleUser","user":null})"), R"({"ok":true})");
  systemconfiguration::control::Reset();
}

TEST(WindowServerKinds, SetApplicationsAndTakeThePrivateCallsAway) {
  windowserver::control::Reset();
  const Registry registry = Kinds();
  // False has two meanings: the pid is not known as an application, or it is and answers its
  // events. The count below is what shows that 4243 was really added.
  auto unresponsive = [](pid_t pid) {
    ProcessSerialNumber psn{};
    return GetProcessForPID(pid, &psn) == noErr &&
           CGSEventIsAppUnresponsive(CGSMainConnectionID(), &psn);
  };
  EXPECT_EQ(registry.Handle(R"({"kind":"ws.application","pid":4242,"unresponsive":true})"),
            R"({"ok":true})");
  EXPECT_EQ(registry.Handle(R"({"kind":"ws.application","pid":4243})"), R"({"ok":true})");
  EXPECT_TRUE(unresponsive(4242));
  EXPECT_FALSE(unresponsive(4243));
  EXPECT_EQ(windowserver::control::ApplicationCount(), 2u);
  // 4294967296 is 2 to the power of 32, too large for a 32-bit pid, and must be refused rather
  // than cut down to 0. The number 1 does not pass for true.
  for (const char* refused :
       {R"({"kind":"ws.application"})", R"({"kind":"ws.application","pid":0})",
        R"({"kind":"ws.application","pid":-4})", R"({"kind":"ws.application","pid":"4242"})",
        R"({"kind":"ws.application","pid":4244,"unresponsive":1})",
        R"({"kind":"ws.application","pid":4294967296})", R"({"kind":"ws.remove"})",
        R"({"kind":"ws.privateCalls"})", R"({"kind":"ws.privateCalls","present":"no"})"}) {
    EXPECT_EQ(registry.Handle(refused).rfind(R"({"error":)", 0), 0u) << refused;
  }
  // Pid 4244 was valid, but its bad "unresponsive" kept it from being added.
  EXPECT_EQ(windowserver::control::ApplicationCount(), 2u);
  EXPECT_EQ(registry.Handle(R"({"kind":"ws.remove","pid":4242})"),
            R"({"ok":true,"removed":true})");
  EXPECT_EQ(registry.Handle(R"({"kind":"ws.remove","pid":4242})"),
            R"({"ok":true,"removed":false})");
  EXPECT_FALSE(unresponsive(4242));

  EXPECT_EQ(registry.Handle(R"({"kind":"ws.privateCalls","present":false})"), R"({"ok":true})");
  // With the calls absent the weak getters return null, so a caller has to test the pointer before
  // calling through it.
  EXPECT_EQ(CGSWeakEventIsAppUnresponsive(), nullptr);
  EXPECT_EQ(CGSWeakMainConnectionID(), nullptr);
  EXPECT_EQ(registry.Handle(R"({"kind":"ws.privateCalls","present":true})"), R"({"ok":true})");
  EXPECT_NE(CGSWeakEventIsAppUnresponsive(), nullptr);
  windowserver::control::Reset();
}

TEST(AppKitKinds, ActivateAndDeactivateTheFrontApplication) {
  appkit::control::Reset();
  const Registry registry = Kinds();
  EXPECT_EQ(registry.Handle(R"({"kind":"appkit.activate","pid":4242})"), R"({"ok":true})");
  EXPECT_EQ(appkit::control::ActiveApplication(), 4242);
  // The second activation takes the place of the first without a deactivation between them.
  EXPECT_EQ(registry.Handle(R"({"kind":"appkit.activate","pid":4243})"), R"({"ok":true})");
  EXPECT_EQ(appkit::control::ActiveApplication(), 4243);
  for (const char* refused : {R"({"kind":"appkit.activate"})", R"({"kind":"appkit.activate","pid":0})",
                              R"({"kind":"appkit.activate","pid":"1"})"}) {
    EXPECT_EQ(registry.Handle(refused).rfind(R"({"error":)", 0), 0u) << refused;
  }
  EXPECT_EQ(appkit::control::ActiveApplication(), 4243);
  EXPECT_EQ(registry.Handle(R"({"kind":"appkit.deactivate"})"), R"({"ok":true})");
  EXPECT_FALSE(appkit::control::ActiveApplication());
  appkit::control::Reset();
}

TEST(CoreLocationKinds, SwitchTheServicesAndSetTheStatus) {
  platform::corelocation::control::Reset();
  const Registry registry = Kinds();
  // Created before the status line is handled, so the check below shows that a manager already in
  // use sees the change.
  auto manager = CLLocationManager::create();
  EXPECT_EQ(registry.Handle(R"({"kind":"location.services","enabled":false})"), R"({"ok":true})");
  EXPECT_FALSE(CLLocationManager::locationServicesEnabled());
  // The status travels as the raw number of the enumeration; 2 is denied.
  EXPECT_EQ(registry.Handle(R"({"kind":"location.status","status":2})"), R"({"ok":true})");
  EXPECT_EQ(manager->authorizationStatus(), kCLAuthorizationStatusDenied);
  for (const char* refused :
       {R"({"kind":"location.services"})", R"({"kind":"location.services","enabled":1})",
        R"({"kind":"location.status","status":"3"})", R"({"kind":"location.status"})"}) {
    EXPECT_EQ(registry.Handle(refused).rfind(R"({"error":)", 0), 0u) << refused;
  }
  // Had 1 been taken for true, the services would be on again; had "3" been read as a number, the
  // status would have changed.
  EXPECT_FALSE(CLLocationManager::locationServicesEnabled());
  EXPECT_EQ(manager->authorizationStatus(), kCLAuthorizationStatusDenied);
  platform::corelocation::control::Reset();
}

}  // namespace
}  // namespace platform::controlsocket
