// The Wi-Fi utility over the simulated Wi-Fi client and a fake system profiler at its fixed
// path: the codes, the supported modes, the association and the signal samples.
#include "NetworkEvents/netDot11Utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/ioRegistry.h"
#include "Common/testLog.h"
#include "corewlan/Control.h"
#include "testSupport/testRoot.h"

namespace {

using namespace Pelmora;
using Modes = std::set<NetDot11Mode>;
using Outcome = NetDot11Utils::ModesReport::Outcome;
using ::testing::Contains;
namespace wlan = platform::corewlan::control;

TEST(NetDot11Utils, CodesOfTheWiFiFramework) {
  // Both clamp limits, values beyond them and values between. INT64_MIN would overflow if the
  // arithmetic came before the clamping.
  const std::pair<int64_t, int64_t> qualities[] = {{-60, 80}, {-45, 100}, {-50, 100},    {-100, 0},
                                                   {-105, 0}, {-75, 50},  {INT64_MIN, 0}};
  for (const auto& [rssi, quality] : qualities) {
    EXPECT_EQ(NetDot11Utils::qualityOf(rssi), quality) << rssi;
  }
  // The index is the framework's PHY code: 0 is no mode, 1 to 6 are the known ones, and 7 stands
  // for a code the switch does not list.
  const NetDot11Mode modes[] = {NetDot11Mode::Unknown, NetDot11Mode::a,      NetDot11Mode::b,
                                NetDot11Mode::g,       NetDot11Mode::n,      NetDot11Mode::ac,
                                NetDot11Mode::ax,      NetDot11Mode::Unknown};
  for (NSInteger phy = 0; phy < 8; ++phy) {
    EXPECT_EQ(NetDot11Utils::modeOf(phy), modes[phy]) << phy;
  }
  using S = NetDot11SecurityStandard;
  // Fourteen known codes, then Unknown twice for 14 and 15, the first codes past the end of the
  // lookup table.
  const S standards[] = {
      S::Open,       S::Wep,          S::WpaPersonal,    S::WpaPersonalMixed,   S::Wpa2Personal,
      S::Personal,   S::DynamicWep,   S::WpaEnterprise,  S::WpaEnterpriseMixed, S::Wpa2Enterprise,
      S::Enterprise, S::Wpa3Personal, S::Wpa3Enterprise, S::Wpa3Transition,     S::Unknown,
      S::Unknown};
  for (NSInteger security = 0; security < 16; ++security) {
    EXPECT_EQ(NetDot11Utils::getSecurityStandard(security), standards[security]) << security;
  }
  // The framework's own unknown code and a negative one lie outside the table on either side; both
  // have to be caught before indexing.
  EXPECT_EQ(NetDot11Utils::getSecurityStandard(kCWSecurityUnknown), S::Unknown);
  EXPECT_EQ(NetDot11Utils::getSecurityStandard(-1), S::Unknown);
}

TEST(NetDot11Utils, SupportedModesFromTheProfilersText) {
  using M = NetDot11Mode;
  const Modes six = {M::a, M::b, M::g, M::n, M::ac, M::ax};
  // An unlisted part such as "be" is skipped without spoiling the others, blanks and empty parts
  // do no harm, and "ad" is not read as "a". Without the blank after "802.11" the whole text is
  // refused.
  const std::pair<std::string_view, Modes> cases[] = {
      {"802.11 a/b/g/n/ac/ax", six},
      {"802.11 a/b/g/n/ac/ax/be", six},
      {"802.11 a / n // ac ", {M::a, M::n, M::ac}},
      {"802.11 ad/be", {}},
      {"802.11a/b", {}},
      {"a/b/g", {}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(NetDot11Utils::parseSupportedModes(text), expected) << text;
  }
}

TEST(NetDot11Utils, DecodesTheProfilersWiFiReport) {
  // en0 appears twice around three unusable entries: awdl0 has no modes, en1 has a number for
  // them, and "stray" is no object. The result holds b and g alone, so the second en0 replaced the
  // first and was not merged with it.
  const std::string good = R"({"SPAirPortDataType":[{"spairport_airport_interfaces":[
      {"_name":"en0","spairport_supported_phymodes":"802.11 a/b/g/n/ac"},
      {"_name":"awdl0"},
      {"_name":"en1","spairport_supported_phymodes":7},
      "stray",
      {"_name":"en0","spairport_supported_phymodes":"802.11 b/g"}]}]})";
  const auto report = NetDot11Utils::decodeSupportedModes(good);
  EXPECT_EQ(report.outcome, Outcome::modes);
  ASSERT_EQ(report.modes.size(), 1u) << "entries without a text name and modes are skipped";
  EXPECT_EQ(report.modes.at("en0"), (Modes{NetDot11Mode::b, NetDot11Mode::g})) << "the later wins";

  // One input for each check of the decoder, from the outside in: the syntax, the top-level
  // object, the presence, type and content of the Wi-Fi list, and the type of the interface list.
  const std::pair<std::string, Outcome> refused[] = {
      {"{not json", Outcome::notJson},
      {"[1,2]", Outcome::notDictionary},
      {"{}", Outcome::noInterfaces},
      {R"({"SPAirPortDataType":[]})", Outcome::noInterfaces},
      {R"({"SPAirPortDataType":{}})", Outcome::noInterfaces},
      {R"({"SPAirPortDataType":[{"spairport_airport_interfaces":{}}]})", Outcome::noInterfaces},
      {R"({"SPAirPortDataType":[5]})", Outcome::noInterfaces},
  };
  for (const auto& [output, outcome] : refused) {
    const auto result = NetDot11Utils::decodeSupportedModes(output);
    EXPECT_EQ(result.outcome, outcome) << output;
    EXPECT_TRUE(result.modes.empty()) << output;
  }
}

// The simulated Wi-Fi client is shared by the process, so it is reset before and after each test.
// The test root is a member, so each test starts without a profiler script until it calls
// Profiler.
class NetDot11UtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { wlan::Reset(); }
  void TearDown() override { wlan::Reset(); }
  void Profiler(const std::string& script) {
    telemetry::testing::WriteScript(m_root.Under(Pelmora::SystemProfiler::commandPath), script);
  }

  telemetry::testing::TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(NetDot11UtilsTest, AssociationAndSamplesOfTheInterfacesOfTheLastRefresh) {
  // The script prints a report for en0 only, so en1 can show what an interface without reported
  // modes gets.
  Profiler(R"(echo '{"SPAirPortDataType":[{"spairport_airport_interfaces":[)"
           R"({"_name":"en0","spairport_supported_phymodes":"802.11 a/b/g/n/ac/ax"}]}]}')");
  wlan::SetInterface({.name = "en0",
                      .ssid = "Office",
                      .phyMode = kCWPHYMode11ax,
                      .security = kCWSecurityWPA3Personal,
                      .channel = wlan::Channel{37, kCWChannelBand6GHz},
                      .rssi = -60,
                      .transmitRate = 866.7});
  wlan::SetInterface({.name = "en1", .security = kCWSecurityNone});
  // Built without a factory, so the default CommandRunner runs the script.
  NetDot11Utils utils;
  EXPECT_FALSE(utils.getBasicProps("en0")) << "nothing before a refresh";
  utils.refreshWirelessNetworks();

  auto basic = utils.getBasicProps("en0");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->mode, NetDot11Mode::ax);
  EXPECT_EQ(basic->securityStandard, NetDot11SecurityStandard::Wpa3Personal);
  EXPECT_EQ(basic->frequency, 0.0f) << "6 GHz has no frequency here";
  EXPECT_EQ(basic->channel, 37);
  EXPECT_EQ(basic->ssid, "Office");
  EXPECT_EQ(basic->availableModes.size(), 6u);
  auto stats = utils.getStatsProp("en0");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->rssi, -60);
  EXPECT_EQ(stats->quality, 80);
  EXPECT_DOUBLE_EQ(stats->rate, 866.7);

  // Live values of the same interface: a roam to 2.4 GHz.
  wlan::SetInterface({.name = "en0",
                      .ssid = "Office",
                      .phyMode = kCWPHYModeNone,
                      .channel = wlan::Channel{6, kCWChannelBand2GHz},
                      .rssi = -110,
                      .transmitRate = 1});
  // No refresh has happened since the change, so these values come through the cached interface
  // object. The new setting names no security, and Unknown below shows that it replaced the
  // earlier one as a whole.
  basic = utils.getBasicProps("en0");
  EXPECT_EQ(basic->frequency, 2.4f);
  EXPECT_EQ(basic->mode, NetDot11Mode::Unknown);
  EXPECT_EQ(basic->securityStandard, NetDot11SecurityStandard::Unknown);
  // The rate of 1 keeps the sample valid, so the -110 reaches the clamp and gives 0 instead of
  // -20.
  EXPECT_EQ(utils.getStatsProp("en0")->quality, 0) << "never below 0";

  // Not associated, and not known to the last refresh.
  basic = utils.getBasicProps("en1");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->ssid, "");
  EXPECT_EQ(basic->channel, 0);
  EXPECT_EQ(basic->securityStandard, NetDot11SecurityStandard::Open);
  EXPECT_TRUE(basic->availableModes.empty());
  // en1 is known to the refresh but was given neither a signal nor a rate, so it fails at the
  // check for zero values, not at the lookup.
  EXPECT_FALSE(utils.getStatsProp("en1"));
  // Signal and rate are valid here, so being added after the refresh is the only reason for none.
  wlan::SetInterface({.name = "en2", .rssi = -50, .transmitRate = 6});
  EXPECT_FALSE(utils.getStatsProp("en2"));
  EXPECT_THAT(m_log.lines(), Contains("debug: Invalid stats values for en1"));
  EXPECT_THAT(m_log.lines(), Contains("debug: Cannot find the dot11 interface for en2"));
}

TEST_F(NetDot11UtilsTest, AProfilerThatFailsLeavesOnlyTheSupportedModesEmpty) {
  wlan::SetInterface({.name = "en0", .ssid = "Office"});
  struct Case {
    const char* script;  // none: no profiler at all
    const char* logged;
    const char* printed;
  };
  // The order matters: the case without a script has to run first, because a script once written
  // stays in the shared test root until the next case overwrites it.
  const Case cases[] = {
      {nullptr, "debug: Failed to the system_profiler info for SPAirPortDataType", ""},
      {"echo '{broken'", nullptr, "Error: Exception happened when parsing network info.\n"},
      {"echo '[]'", "debug: Failed to parse network info.", ""},
      {"echo '{}'", nullptr, ""},
  };
  for (const Case& c : cases) {
    if (c.script != nullptr) {
      Profiler(c.script);
    }
    ::testing::internal::CaptureStdout();
    // A new utility for each case, so no cache is carried over.
    NetDot11Utils utils;
    utils.refreshWirelessNetworks();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    const auto basic = utils.getBasicProps("en0");
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->ssid, "Office");
    EXPECT_TRUE(basic->availableModes.empty());
    // The log gathers lines over all cases. The two expected lines differ, so neither can be met
    // by the other case's output.
    if (c.logged != nullptr) {
      EXPECT_THAT(m_log.lines(), Contains(c.logged));
    }
  }
}

TEST_F(NetDot11UtilsTest, WithoutWiFiNothingIsAskedAndEveryQueryGivesNone) {
  // The script leaves a marker file when it runs. With no interface set up, the refresh has to
  // return before starting the profiler, and the marker stays absent.
  Profiler("echo ran > \"$TLM_ROOT/ran\"");
  NetDot11Utils utils;
  utils.refreshWirelessNetworks();
  EXPECT_FALSE(utils.getBasicProps("en0"));
  EXPECT_FALSE(utils.getStatsProp("en0"));
  EXPECT_THAT(m_log.lines(), Contains("debug: Cannot get wifi interfaces"));
  EXPECT_EQ(telemetry::testing::ReadFile(m_root.Path() + "/ran"), "") << "no profiler run";
}

}  // namespace
