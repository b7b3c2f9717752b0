// The Wi-Fi wrappers over the simulated Wi-Fi client: the codes, the records and the refusals.
#include "macos/dot11/dot11Info.h"

#include <CoreWLAN/CoreWLAN.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "corewlan/Control.h"

namespace {

namespace wlan = platform::corewlan::control;

// Makes a constant string, which needs no release, so the tests can pass it inline.
CFStringRef Name(const char* text) {
  return __CFStringMakeConstantString(text);
}

// The simulated Wi-Fi client is shared by the whole process; resetting it on both sides keeps one
// test's interfaces out of the next.
class Dot11InfoTest : public ::testing::Test {
 protected:
  void SetUp() override { wlan::Reset(); }
  void TearDown() override { wlan::Reset(); }
};

TEST_F(Dot11InfoTest, CodesPassThePlatformsValuesOrSayUnknown) {
  struct Case {
    long value;
    uint32_t phyMode;
    uint32_t security;
  };
  // The values sit at the edges of both ranges: 6 is the last PHY mode and 7 the first refused,
  // while 15 is the last security value and 16 the first refused. So 7 gives 0 for one function
  // and 7 for the other.
  const Case cases[] = {
      {0, 0, 0},   {1, 1, 1},   {6, 6, 6},   {7, 0, 7},
      {15, 0, 15}, {16, 0, 16}, {-1, 0, 16}, {kCWSecurityUnknown, 0, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PHYMode(c.value), c.phyMode) << c.value;
    EXPECT_EQ(Security(c.value), c.security) << c.value;
  }
}

TEST_F(Dot11InfoTest, BasicPropertiesOfAnAssociatedInterfaceAndOfOneWithoutNetwork) {
  struct Case {
    const char* what;
    wlan::Interface state;
    std::string ssid;
    uint32_t channel;
    double frequencyKHz;
    uint32_t security;
    uint32_t phyMode;
  };
  // With its NUL this name fills the 33 bytes of the field exactly; the case that adds one more
  // letter must leave the field empty.
  const std::string name32(32, 'n');
  const Case cases[] = {
      {"2.4 GHz",
       {.name = "en0",
        .ssid = "Office",
        .phyMode = kCWPHYMode11n,
        .security = 4,
        .channel = wlan::Channel{6, kCWChannelBand2GHz}},
       "Office",
       6,
       2400000.0,
       4,
       4},
      {"5 GHz",
       {.name = "en0",
        .ssid = "Lab",
        .phyMode = 5,
        .security = 11,
        .channel = wlan::Channel{149, kCWChannelBand5GHz}},
       "Lab",
       149,
       5000000.0,
       11,
       5},
      {"6 GHz: no frequency",
       {.name = "en0",
        .ssid = "Six",
        .phyMode = 6,
        .security = 13,
        .channel = wlan::Channel{37, kCWChannelBand6GHz}},
       "Six",
       37,
       0.0,
       13,
       6},
      {"a 32-byte name fits",
       {.name = "en0", .ssid = name32, .phyMode = 9, .security = 99},
       name32,
       0,
       0.0,
       16,
       0},
      {"a longer name does not", {.name = "en0", .ssid = name32 + "x"}, "", 0, 0.0, 16, 0},
      {"no network", {.name = "en0", .security = kCWSecurityNone}, "", 0, 0.0, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(wlan::SetInterface(c.state));
    Dot11BasicProperties properties;
    // Clearing is the caller's part. The empty name expected for a name that is too long, or for
    // none, comes from this and not from the function.
    std::memset(&properties, 0, sizeof(properties));
    ASSERT_TRUE(GetDot11BasicPropertiesFor(Name("en0"), &properties)) << c.what;
    EXPECT_EQ(properties.ssid, c.ssid) << c.what;
    EXPECT_EQ(properties.channel, c.channel) << c.what;
    EXPECT_EQ(properties.frequencyKHz, c.frequencyKHz) << c.what;
    EXPECT_EQ(properties.security, c.security) << c.what;
    EXPECT_EQ(properties.phyMode, c.phyMode) << c.what;
  }
  Dot11BasicProperties untouched;
  // Every byte is 0x55, so an untouched 32-bit field reads 0x55555555 and a stray write would
  // show.
  std::memset(&untouched, 0x55, sizeof(untouched));
  EXPECT_FALSE(GetDot11BasicPropertiesFor(Name("en1"), &untouched));
  EXPECT_FALSE(GetDot11BasicPropertiesFor(nullptr, &untouched));
  EXPECT_EQ(untouched.channel, 0x55555555u);
  EXPECT_FALSE(GetDot11BasicPropertiesFor(Name("en0"), nullptr));
}

TEST_F(Dot11InfoTest, StatisticsOnlyWithASignalAndARate) {
  struct Case {
    long rssi;
    double rate;
    bool found;
    uint64_t transmitRate;
  };
  // The rate 0.9 is positive and therefore found, though it is cut to 0; a rate of exactly 0.0 is
  // refused.
  const Case cases[] = {
      {-60, 866.7, true, 908066816},                       // 866 << 20
      {-45, 1.0, true, 1u << 20},    {-70, 0.9, true, 0},  // below one whole Mbit/s
      {0, 866.7, false, 0},                                // not associated
      {-60, 0.0, false, 0},          {-60, -5.0, false, 0},
      {-60, 1e300, false, 0},  // no 64-bit room for it
  };
  for (const Case& c : cases) {
    wlan::SetInterface({.name = "en0", .rssi = c.rssi, .transmitRate = c.rate});
    // The 7s mark the record, so a refusal can be seen to have written neither field.
    Dot11StatsProperties stats{7, 7};
    EXPECT_EQ(GetDot11StatsPropertiesFor(Name("en0"), &stats), c.found) << c.rssi << " " << c.rate;
    EXPECT_EQ(stats.rssi, c.found ? c.rssi : 7);
    EXPECT_EQ(stats.transmitRate, c.found ? c.transmitRate : 7u);
  }
  Dot11StatsProperties stats{7, 7};
  // Only "en0" was set up, so "en1" is a name the client does not know.
  EXPECT_FALSE(GetDot11StatsPropertiesFor(Name("en1"), &stats));
  EXPECT_FALSE(GetDot11StatsPropertiesFor(Name("en0"), nullptr));
}

TEST_F(Dot11InfoTest, NameAndSecurityForTheAgent) {
  wlan::SetInterface({.name = "en0", .ssid = "Office", .security = kCWSecurityWPA2Enterprise});
  char buffer[16];
  // Filled with x and without a NUL, so a write to the first byte can be told from none.
  std::memset(buffer, 'x', sizeof(buffer));
  // One byte would hold only the NUL, so the size is refused before the interface is looked up.
  EXPECT_FALSE(GetDot11SSIDFor(Name("en0"), buffer, 1));
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_FALSE(GetDot11SSIDFor(Name("en0"), nullptr, sizeof(buffer)));
  EXPECT_FALSE(GetDot11SSIDFor(Name("en1"), buffer, sizeof(buffer)));
  // True with nothing copied: the answer speaks of the interface, not of the name.
  EXPECT_TRUE(GetDot11SSIDFor(Name("en0"), buffer, 6)) << "the interface exists";
  EXPECT_EQ(buffer[0], 'x') << "\"Office\" and its NUL need 7 bytes";
  // One byte more, and the same call copies the name.
  EXPECT_TRUE(GetDot11SSIDFor(Name("en0"), buffer, 7));
  EXPECT_STREQ(buffer, "Office");

  // A start value that Security can never return, so the two refusals can be seen to leave it
  // alone.
  uint32_t security = 99;
  EXPECT_FALSE(GetDot11SecurityStandardFor(Name("en0"), nullptr));
  EXPECT_FALSE(GetDot11SecurityStandardFor(Name("en1"), &security));
  EXPECT_EQ(security, 99u);
  EXPECT_TRUE(GetDot11SecurityStandardFor(Name("en0"), &security));
  // WPA2 Enterprise lies inside the range 0 to 15 and passes through unchanged.
  EXPECT_EQ(security, 9u);
  wlan::SetInterface({.name = "en0"});  // no association: the platform's unknown value
  EXPECT_TRUE(GetDot11SecurityStandardFor(Name("en0"), &security));
  EXPECT_EQ(security, 16u);
}

}  // namespace
