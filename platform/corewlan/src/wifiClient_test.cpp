// The shared Wi-Fi client over the simulated interfaces: what it lists, and that an interface
// object reads its interface's state now.
#include <CoreWLAN/CoreWLAN.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "corewlan/Control.h"

namespace {

namespace control = platform::corewlan::control;

// Checks the client from outside: each test changes the table through the control functions and
// reads the result back through the shared client or an interface object obtained from it. The
// table is shared by the whole process, so each test resets it first to be independent of the
// order they run in.
CFStringRef Name(const char* text) {
  return __CFStringMakeConstantString(text);
}

TEST(CoreWLAN, ListsTheSimulatedInterfacesInNameOrder) {
  control::Reset();
  CWWiFiClient* client = CWWiFiClient::sharedWiFiClient();
  EXPECT_TRUE(client->interfaces().empty());
  EXPECT_EQ(client->interface(), nullptr);
  // An empty initialiser leaves the name empty, which is refused, so the table stays empty.
  EXPECT_FALSE(control::SetInterface({}));
  // Set in reverse order, so the checks below prove sorting by name and not by insertion.
  ASSERT_TRUE(control::SetInterface({.name = "en1"}));
  ASSERT_TRUE(control::SetInterface({.name = "en0"}));
  const auto all = client->interfaces();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->interfaceName(), "en0");
  EXPECT_EQ(all[1]->interfaceName(), "en1");
  EXPECT_EQ(client->interface()->interfaceName(), "en0");
  EXPECT_EQ(client->interfaceWithName(Name("en1"))->interfaceName(), "en1");
  EXPECT_EQ(client->interfaceWithName(Name("en2")), nullptr);
  EXPECT_EQ(client->interfaceWithName(nullptr), nullptr);
  control::Reset();
  EXPECT_TRUE(client->interfaces().empty());
}

TEST(CoreWLAN, AnInterfaceReadsItsStateNowAndAnswersAsOffOnceItIsGone) {
  control::Reset();
  ASSERT_TRUE(control::SetInterface({.name = "en0"}));
  // Fetched once and kept to the end of the test, so each later answer has to come from a new
  // lookup.
  const auto interface = CWWiFiClient::sharedWiFiClient()->interfaceWithName(Name("en0"));
  ASSERT_NE(interface, nullptr);
  EXPECT_EQ(interface->ssid(), std::nullopt);
  EXPECT_EQ(interface->wlanChannel(), nullptr);
  EXPECT_EQ(interface->security(), kCWSecurityUnknown);

  // Same name, so this replaces the entry that the object above already refers to.
  control::SetInterface({.name = "en0",
                         .ssid = "Office",
                         .phyMode = 9,  // a mode newer than the enumeration
                         .security = kCWSecurityWPA3Personal,
                         .channel = control::Channel{149, kCWChannelBand5GHz},
                         .rssi = -61,
                         .transmitRate = 866.7,
                         .bssid = "3c:84:6a:11:22:33",
                         .noise = -92});
  EXPECT_EQ(interface->ssid(), "Office");
  // Compared as a number because 9 has to pass through the getter's cast unchanged.
  EXPECT_EQ(static_cast<NSInteger>(interface->activePHYMode()), 9);
  EXPECT_EQ(interface->security(), kCWSecurityWPA3Personal);
  ASSERT_NE(interface->wlanChannel(), nullptr);
  EXPECT_EQ(interface->wlanChannel()->channelNumber(), 149);
  EXPECT_EQ(interface->wlanChannel()->channelBand(), kCWChannelBand5GHz);
  EXPECT_EQ(interface->rssiValue(), -61);
  EXPECT_DOUBLE_EQ(interface->transmitRate(), 866.7);
  EXPECT_EQ(interface->bssid(), "3c:84:6a:11:22:33");
  EXPECT_EQ(interface->noiseMeasurement(), -92);

  EXPECT_TRUE(control::RemoveInterface("en0"));
  // The second removal finds nothing to erase and reports false.
  EXPECT_FALSE(control::RemoveInterface("en0"));
  // The name is held by the object itself and survives the removal; the state below falls back to
  // its defaults.
  EXPECT_EQ(interface->interfaceName(), "en0");
  EXPECT_EQ(interface->ssid(), std::nullopt);
  EXPECT_EQ(interface->activePHYMode(), kCWPHYModeNone);
  EXPECT_EQ(interface->security(), kCWSecurityUnknown);
  EXPECT_EQ(interface->wlanChannel(), nullptr);
  EXPECT_EQ(interface->rssiValue(), 0);
  EXPECT_EQ(interface->transmitRate(), 0.0);
  EXPECT_EQ(interface->bssid(), std::nullopt);
  EXPECT_EQ(interface->noiseMeasurement(), 0);
}

// With the machine feed on, the kernel is asked: a machine without a Wi-Fi radio (as these are)
// adds no interface, and the interfaces set here are still read from the control.
TEST(CoreWLAN, WithTheMachineFeedOnAMachineWithoutARadioAddsNothing) {
  control::Reset();
  // The last argument makes setenv overwrite a value that is already there.
  setenv("TLM_MACHINE_FEEDS", "wlan", 1);
  ASSERT_TRUE(control::SetInterface({.name = "en0", .ssid = "Office"}));
  const auto all = CWWiFiClient::sharedWiFiClient()->interfaces();
  // Holds only where the machine reports no station; a radio under another name would add an
  // entry.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->ssid(), "Office");
  // The name is not in the table, so this lookup goes on to the machine's stations.
  EXPECT_EQ(CWWiFiClient::sharedWiFiClient()->interfaceWithName(Name("wlan9")), nullptr);
  // The environment belongs to the whole process, so the feed is switched off for tests that run
  // later.
  setenv("TLM_MACHINE_FEEDS", "none", 1);
  control::Reset();
}

}  // namespace
