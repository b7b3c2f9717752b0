/*
 * Checks the state machine, the facts read at Init, the decorator hash, date conversion and the
 * on-demand getters, all from a single thread. A test first sets up the machine through
 * SystemFacts, then builds a SystemInfo on the fixture's settings and logger group, and calls Init
 * where the facts are needed. Facts the fixture cannot set, such as the architecture or the
 * product name, are compared with what the host itself reports. Refused calls are checked twice,
 * by their status and by the lines that reached the capture sink.
 */
#include "systemInfo/systemInfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "systemInfo/systemInfoTestSupport.h"

namespace telemetry {
namespace {

using testing::SystemFacts;

// Compares whole lines, so "Invalid state: 1" does not match a longer line that merely starts with
// it.
size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

TEST(SystemInfo, EverythingIsEmptyBeforeInit) {
  SystemFacts facts;
  SystemInfo info(facts.Settings(), facts.Group());
  EXPECT_EQ(info.GetOSName(), "");
  EXPECT_EQ(info.GetOSVersion(), "");
  EXPECT_EQ(info.GetDeviceName(), "");
  EXPECT_EQ(info.GetPlatform(), "");
  EXPECT_EQ(info.GetProcessorVersion(), "");
  EXPECT_EQ(info.GetSystemArch(), "");
  EXPECT_EQ(info.GetEnrolledUserEmail(), "");
  EXPECT_EQ(info.GetManufacturer(), "");
  EXPECT_EQ(info.GetProductName(), "");
  EXPECT_EQ(info.GetSerialNumber(), "");
  EXPECT_EQ(info.GetOSMajorVer(), 0u);
  EXPECT_EQ(info.GetOSMinorVer(), 0u);
  EXPECT_EQ(info.GetPhysicalMemorySize(), 0u);
  // No hash is computed before Init, so this is the field's initial zero and not the hash of empty
  // facts.
  EXPECT_EQ(info.GetDecoratorHash(), 0u);
}

TEST(SystemInfo, CallsOutOfOrderAreRefused) {
  SystemFacts facts;
  SystemInfo info(facts.Settings(), facts.Group());
  EXPECT_EQ(info.Start(), TlmStatus::InvalidState);
  EXPECT_EQ(info.Stop(), TlmStatus::InvalidState);
  // Both calls above were refused in state 0, yet one line is expected, because Start logs a
  // refusal and Stop does not.
  EXPECT_EQ(Count(facts.Sink().Texts(), "Invalid state: 0"), 1u);

  ASSERT_EQ(info.Init(facts.Settings(), facts.Group()), TlmStatus::Success);
  EXPECT_EQ(info.Init(facts.Settings(), facts.Group()), TlmStatus::InvalidState);
  EXPECT_EQ(Count(facts.Sink().Texts(), "Invalid state: 1"), 1u);
  EXPECT_EQ(info.Stop(), TlmStatus::InvalidState);
  EXPECT_EQ(Count(facts.Sink().Texts(), "Invalid state: 1"), 1u);  // Stop logs nothing

  ASSERT_EQ(info.Start(), TlmStatus::Success);
  EXPECT_EQ(info.Start(), TlmStatus::InvalidState);
  // The sink keeps earlier lines, so each state number is counted by its own text: the refusals in
  // states 0 and 1 do not disturb this count.
  EXPECT_EQ(Count(facts.Sink().Texts(), "Invalid state: 2"), 1u);
  EXPECT_EQ(info.Stop(), TlmStatus::Success);
  EXPECT_EQ(info.Stop(), TlmStatus::InvalidState);
}

TEST(SystemInfo, FactsAreReadAtInit) {
  SystemFacts facts;
  facts.SetOSVersion("macOS", "14.5.1");
  facts.SetComputerName("Ada's Mac");
  facts.SetPlatformRoot("Apple Inc.", "C02XK0ABJGH5");
  SystemInfo info(facts.Settings(), facts.Group());
  ASSERT_EQ(info.Init(facts.Settings(), facts.Group()), TlmStatus::Success);

  EXPECT_EQ(info.GetOSName(), "macOS");
  EXPECT_EQ(info.GetOSVersion(), "14.5.1");
  EXPECT_EQ(info.GetOSMajorVer(), 14u);
  EXPECT_EQ(info.GetOSMinorVer(), 5u);
  EXPECT_EQ(info.GetDeviceName(), "Ada's Mac");
  EXPECT_EQ(info.GetManufacturer(), "Apple Inc.");
  EXPECT_EQ(info.GetSerialNumber(), "C02XK0ABJGH5");
  EXPECT_EQ(info.GetPlatform(), "Mac");
  // The architecture depends on the machine that runs the test, so the expected text comes from
  // uname instead of a constant.
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(info.GetSystemArch(), names.machine);
  EXPECT_GT(info.GetPhysicalMemorySize(), 0u);
  // When the provider cannot name the processor, the getter must give an empty text, which
  // value_or reproduces here.
  EXPECT_EQ(info.GetProcessorVersion(),
            macos::DeviceInfoProvider::GetCPUName().value_or(quelt::PlatformString()));
  // The product name comes from the host, so the getter's own result is fed into the expected
  // hash; the other inputs are the literals set above.
  EXPECT_EQ(info.GetDecoratorHash(),
            DecoratorHashOf(14, 5, "macOS", "14.5.1", "Apple Inc.", info.GetProductName(),
                            "C02XK0ABJGH5", "Ada's Mac", "Mac"));

  // Read once: a later change of the machine is not seen.
  facts.SetComputerName("Renamed");
  facts.SetOSVersion("macOS", "15.0");
  EXPECT_EQ(info.GetDeviceName(), "Ada's Mac");
  EXPECT_EQ(info.GetOSMajorVer(), 14u);
}

TEST(SystemInfo, VersionNumbersFromTheVersionText) {
  struct Case {
    const char* version;
    uint32_t major;
    uint32_t minor;
  };
  // A missing or non-numeric part counts as 0, and the two parts are read independently: "x14.5"
  // loses its major number but still gives minor 5, while "14" has no second part and gives minor
  // 0.
  const Case cases[] = {{"14", 14, 0}, {"14.5.1", 14, 5}, {"13.6", 13, 6}, {"beta", 0, 0},
                        {"", 0, 0},    {"x14.5", 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Each case needs a new SystemInfo, because Init succeeds once per instance and is the only
    // step that reads the version file.
    SystemFacts facts;
    facts.SetOSVersion("macOS", c.version);
    SystemInfo info(facts.Settings(), facts.Group());
    ASSERT_EQ(info.Init(facts.Settings(), facts.Group()), TlmStatus::Success);
    EXPECT_EQ(info.GetOSMajorVer(), c.major);
    EXPECT_EQ(info.GetOSMinorVer(), c.minor);
  }
}

// Init succeeds although the version file was never written: a failing provider costs only its own
// facts.
TEST(SystemInfo, NoVersionFileLeavesTheOSFactsEmpty) {
  SystemFacts facts;
  SystemInfo info(facts.Settings(), facts.Group());
  ASSERT_EQ(info.Init(facts.Settings(), facts.Group()), TlmStatus::Success);
  EXPECT_EQ(info.GetOSName(), "");
  EXPECT_EQ(info.GetOSVersion(), "");
  EXPECT_EQ(info.GetOSMajorVer(), 0u);
}

TEST(SystemInfo, DecoratorHashFollowsOnlyTheDecoratingFacts) {
  // Each call builds a whole new fixture and instance, so equal results show that the hash depends
  // on the facts alone and not on the object or the run of Init.
  auto hashFor = [](const std::string& computer) {
    SystemFacts facts;
    facts.SetOSVersion("macOS", "14.5");
    facts.SetComputerName(computer);
    facts.SetPlatformRoot("Apple Inc.", "SERIAL");
    SystemInfo info(facts.Settings(), facts.Group());
    EXPECT_EQ(info.Init(facts.Settings(), facts.Group()), TlmStatus::Success);
    const uint64_t before = info.GetDecoratorHash();
    info.SetEnrolledUserEmail("ada@example.com");
    EXPECT_EQ(info.GetEnrolledUserEmail(), "ada@example.com");
    EXPECT_EQ(info.GetDecoratorHash(), before);
    return before;
  };
  EXPECT_EQ(hashFor("Mac A"), hashFor("Mac A"));
  // Only the computer name differs between the two calls, so the device name must be what changes
  // the hash.
  EXPECT_NE(hashFor("Mac A"), hashFor("Mac B"));
}

// Stored snapshot checksums contain the hash: these values must never change.
TEST(SystemInfo, DecoratorHashGoldenValues) {
  EXPECT_EQ(DecoratorHashOf(0, 0, "", "", "", "", "", "", ""), 0x9c676b1e1951c8fbULL);
  EXPECT_EQ(DecoratorHashOf(14, 5, "macOS", "14.5.1", "Apple Inc.", "MacBookPro18,3",
                            "C02XK0ABJGH5", "Ada's MacBook Pro", "Mac"),
            0xde4340441a357ecdULL);
  // The two calls differ by one trailing space in the device name: texts are hashed as they are,
  // without trimming.
  EXPECT_NE(DecoratorHashOf(14, 5, "macOS", "14.5.1", "Apple Inc.", "MacBookPro18,3",
                            "C02XK0ABJGH5", "Ada's MacBook Pro", "Mac"),
            DecoratorHashOf(14, 5, "macOS", "14.5.1", "Apple Inc.", "MacBookPro18,3",
                            "C02XK0ABJGH5", "Ada's MacBook Pro ", "Mac"));
}

TEST(SystemInfo, DatesBecomeLocalMidnight) {
  const char* previous = getenv("TZ");
  // Copied before setenv, which may invalidate the text that getenv pointed to. Afterwards the old
  // pointer is used only to tell an unset variable from a set one.
  const std::string saved = previous ? previous : "";
  // A POSIX zone rule gives the test the same offsets on every host. Its sign is inverted: CET-1
  // lies one hour ahead of UTC, and CEST two hours ahead from the last Sunday of March to the last
  // Sunday of October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  SystemFacts facts;
  SystemInfo info(facts.Settings(), facts.Group());
  struct Case {
    const char* text;
    int64_t epochSeconds;  // -1: refused
  };
  // Midnight on 29 February is 23:00 UTC the day before, 1709164800 - 3600 = 1709161200; in July
  // the offset is 7200 seconds. The refused texts cover another field order, trailing characters,
  // no text and month 13.
  const Case cases[] = {
      {"02/29/2024", 1709161200},  // 2024-02-28T23:00:00Z
      {"07/01/2024", 1719784800},  // 2024-06-30T22:00:00Z, summer time
      {"2024-02-29", -1},
      {"02/29/2024 extra", -1},
      {"", -1},
      {"13/01/2024", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto time = info.ConvertTimestamp(c.text);
    if (c.epochSeconds < 0) {
      ASSERT_FALSE(time.has_value());
      EXPECT_EQ(time.error(), TlmStatus::InvalidFormat);
    } else {
      ASSERT_TRUE(time.has_value());
      EXPECT_EQ(std::chrono::system_clock::to_time_t(*time), c.epochSeconds);
    }
  }
  if (previous != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ means the system's zone, which an empty value would not restore.
    unsetenv("TZ");
  }
  tzset();
}

TEST(SystemInfo, OnDemandFactsAlwaysHoldAValue) {
  SystemFacts facts;
  SystemInfo info(facts.Settings(), facts.Group());
  // A script takes the place of the external tool and prints the JSON, so the firmware version is
  // known and the test does not depend on the host's hardware.
  testing::WriteScript(facts.Root().Under(macos::kSystemProfilerPath),
                       "echo '{\"SPHardwareDataType\":[{\"system_firmware_version\":\"11.1\"}]}'");
  const auto bios = info.GetBiosInfo();
  ASSERT_TRUE(bios.has_value());
  EXPECT_EQ(bios->version, "11.1");
  EXPECT_EQ(bios->timestamp, std::chrono::system_clock::time_point::min());
  // Disk and time zone values depend on the host, so only their presence is checked.
  EXPECT_TRUE(info.GetDiskInfo().has_value());
  ASSERT_TRUE(info.GetTimezone().has_value());
  ASSERT_TRUE(info.GetTimestamp().has_value());
  EXPECT_FALSE(info.GetTimestamp()->empty());

  ::unlink(facts.Root().Under(macos::kSystemProfilerPath).c_str());
  // The same instance now gives another answer, which shows that the tool is run on every call. A
  // tool that cannot be run still yields a record, with "Unknown" as its version.
  EXPECT_EQ(info.GetBiosInfo()->version, "Unknown");
}

}  // namespace
}  // namespace telemetry
