// The batteries over the IOKit stand-in with a clock the test moves, and the network error
// counters from an interface listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevicePerfEvents/batteryPerfInfoProvider.h"
#include "DevicePerfEvents/networkPerfInfoProvider.h"
#include "DevicePerfEvents/perfTestSupport.h"
#include "testSupport/testRoot.h"

namespace {

using namespace Pelmora;
using ::testing::ElementsAre;
using std::chrono::seconds;

// Feeds one provider from a replaceable set of registry entries and a clock that moves only when a
// test says so. The provider lives for the whole test, so what it remembers of each battery
// carries over from sample to sample.
class Batteries : public Pelmora::testing::RegistryFixture {
 protected:
  // The step is relative to the previous sample, and the clock moves before the provider reads it.
  std::optional<std::vector<BatteryPerfInfo>> Sample(seconds later) {
    m_now += later;
    return m_provider.tryGetPerfInfo();
  }
  // Replaces the whole registry content: a battery missing from the list is gone from the next
  // search, but not from the provider's memory.
  void SetBatteries(const std::string& list) {
    platform::iokit::control::Reset();
    platform::iokit::control::SetSysRoot("");
    for (const auto& battery : platform::controlsocket::Json::parse(list)) {
      Pelmora::testing::AddEntry({"AppleSmartBattery", "IOPMPowerSource", "IOService"},
                                 battery.dump());
    }
  }

  // The provider's clock reads this member at each call through the captured this, so a later
  // change to it takes effect.
  std::chrono::system_clock::time_point m_now{seconds(1700000000)};
  BatteryPerfInfoProvider m_provider{std::make_shared<IORegistry>(), [this] { return m_now; }};
};

// The samples fall at 0, 60, 180, 300, 300 and 270 seconds after the start.
TEST_F(Batteries, RatesCompareWithTheBatterysLastSample) {
  // The third entry has no serial number and the fourth has text for its capacity, so both are
  // left out.
  SetBatteries(R"j([{"Serial":"A","AppleRawCurrentCapacity":5000},
                   {"BatterySerialNumber":"B","AppleRawCurrentCapacity":4990},
                   {"AppleRawCurrentCapacity":1},{"Serial":"C","AppleRawCurrentCapacity":"full"}])j");
  EXPECT_THAT(*Sample(seconds(0)), ElementsAre(BatteryPerfInfo{"A", 5000, 0, 0},
                                               BatteryPerfInfo{"B", 4990, 0, 0}));
  SetBatteries(R"j([{"Serial":"A","AppleRawCurrentCapacity":4990},
                   {"BatterySerialNumber":"B","AppleRawCurrentCapacity":4990},
                   {"Serial":"D","AppleRawCurrentCapacity":10}])j");
  // A lost 10 in 60 seconds, 0.1667 rounded to 0.17. B is unchanged and D is new, so neither has a
  // rate.
  EXPECT_THAT(*Sample(seconds(60)), ElementsAre(BatteryPerfInfo{"A", 4990, 0, 0.17},
                                                BatteryPerfInfo{"B", 4990, 0, 0},
                                                BatteryPerfInfo{"D", 10, 0, 0}));
  // B is not seen for a while; its next rate covers the time since it was last seen.
  SetBatteries(R"j([{"Serial":"A","AppleRawCurrentCapacity":5000}])j");
  // A gained 10 in 120 seconds, 0.083 rounded to 0.08.
  EXPECT_THAT(*Sample(seconds(120)), ElementsAre(BatteryPerfInfo{"A", 5000, 0.08, 0}));
  SetBatteries(R"j([{"BatterySerialNumber":"B","AppleRawCurrentCapacity":5050}])j");
  // B was last seen at 60 and it is now 300: a gain of 60 over 240 seconds is 0.25, where the last
  // step alone would give 0.5.
  EXPECT_THAT(*Sample(seconds(120)), ElementsAre(BatteryPerfInfo{"B", 5050, 0.25, 0}));
  // No time has passed, or the clock went back: no rate rather than a division by zero.
  SetBatteries(R"j([{"BatterySerialNumber":"B","AppleRawCurrentCapacity":5000}])j");
  EXPECT_THAT(*Sample(seconds(0)), ElementsAre(BatteryPerfInfo{"B", 5000, 0, 0}));
  SetBatteries(R"j([{"BatterySerialNumber":"B","AppleRawCurrentCapacity":4000}])j");
  // The elapsed time is -30 seconds, so the loss of 1000 gives no rate.
  EXPECT_THAT(*Sample(seconds(-30)), ElementsAre(BatteryPerfInfo{"B", 4000, 0, 0}));
}

// An empty list means the search worked and found nothing; only the failed search gives no value
// and logs the error.
TEST_F(Batteries, NoBatteryAndAFailedSearch) {
  EXPECT_THAT(*Sample(seconds(1)), ElementsAre());
  platform::iokit::control::SetMatchingFails(true);
  EXPECT_FALSE(Sample(seconds(1)));
  EXPECT_THAT(Lines("error"), ElementsAre("Error: Could not fetch Battery perf info."));
}

// The same provider over files in the Linux power-supply layout. A charge_now of 5000000 is
// expected as 5000, a factor of 1000, and the serial number without its line feed.
TEST_F(Batteries, FromAPowerSupplyTree) {
  telemetry::testing::TestRoot root;
  const std::string supply = root.Path() + "/sys/class/power_supply/BAT0/";
  telemetry::testing::WriteFile(supply + "type", "Battery\n");
  telemetry::testing::WriteFile(supply + "serial_number", "SN-7\n");
  telemetry::testing::WriteFile(supply + "charge_now", "5000000\n");
  platform::iokit::control::SetSysRoot(root.Path() + "/sys");
  EXPECT_THAT(*Sample(seconds(0)), ElementsAre(BatteryPerfInfo{"SN-7", 5000, 0, 0}));
  telemetry::testing::WriteFile(supply + "charge_now", "4990000\n");
  EXPECT_THAT(*Sample(seconds(60)), ElementsAre(BatteryPerfInfo{"SN-7", 4990, 0, 0.17}));
}

// Builds a listing entry that has statistics, so the tests vary only the flags, counters and
// address.
system::LinkEntry Link(const std::string& name, bool up, bool running, bool loopback,
                       uint32_t in, uint32_t out, const std::string& address = "02:00:00:00:00:01") {
  system::LinkEntry entry;
  entry.name = name;
  entry.up = up;
  entry.running = running;
  entry.loopback = loopback;
  entry.hasStatistics = true;
  entry.address = address;
  entry.inErrors = in;
  entry.outErrors = out;
  return entry;
}

// Of the five interfaces only en0 and bridge0 remain: lo0 is a loopback, en1 is not running and
// en2 is not up. The empty address of bridge0 is reported as all zeros.
TEST(NetworkPerfInfoProvider, ErrorCountersOfTheInterfacesThatAreUpAndRunning) {
  Pelmora::testing::UnifiedLogCapture log;
  std::optional<std::vector<system::LinkEntry>> listing = std::vector<system::LinkEntry>{
      Link("lo0", true, true, true, 1, 1), Link("en0", true, true, false, 3, 4),
      Link("en1", true, false, false, 5, 5), Link("en2", false, true, false, 6, 6),
      Link("bridge0", true, true, false, 0, 9, "")};
  // Captures the listing by reference, so the assignments below change what the provider sees
  // next.
  NetworkPerfInfoProvider provider([&] { return listing; });
  EXPECT_THAT(*provider.tryGetNetwork(),
              ElementsAre(NetworkPerfInfo{"en0", "02:00:00:00:00:01", 3, 4},
                          NetworkPerfInfo{"bridge0", "00:00:00:00:00:00", 0, 9}));

  listing = std::vector<system::LinkEntry>{Link("lo0", true, true, true, 1, 1)};
  // A listing with no interface left fails as a missing one does; only the missing one adds the
  // getifaddrs text to the message.
  EXPECT_FALSE(provider.tryGetNetwork());
  listing.reset();
  EXPECT_FALSE(provider.tryGetNetwork());
  EXPECT_THAT(log.lines(),
              ElementsAre("error: Error: Could not fetch Network perf info.",
                          "error: Error: Could not fetch Network perf info. getifaddrs() failed."));
}

// Reads the interfaces of the machine running the test, so it checks rules that hold on any Linux
// host rather than fixed counters.
TEST(NetworkPerfInfoProvider, LinuxPacketEntriesOncePerInterface) {
  const auto entries = system::linkEntries();
  ASSERT_TRUE(entries);
  std::set<std::string> names;
  for (const auto& entry : *entries) {
    // insert reports false in second when the name is already present, which exposes a duplicate.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " listed twice";
    EXPECT_TRUE(entry.hasStatistics) << entry.name;
    if (entry.loopback) {
      EXPECT_EQ(entry.address, "00:00:00:00:00:00");
    }
  }
  EXPECT_EQ(names.count("lo"), 1u);
}

}  // namespace
