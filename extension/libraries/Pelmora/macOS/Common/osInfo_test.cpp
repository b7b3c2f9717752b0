// The OS and device generators, the boot and shutdown times, on fixtures.
#include "Common/osInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utmpx.h>

#include <cstring>
#include <string>

#include <iokit/Control.h>
#include <systemconfiguration/Control.h>

#include "Common/cfUtils.h"
#include "Common/deviceEventUtils.h"
#include "Common/systemQueries.h"
#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::CFRef;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
namespace iokit = platform::iokit::control;
namespace sc = platform::systemconfiguration::control;

TEST(OSVersionNumbers, TheFirstTwoPartsAsNumbers) {
  const std::pair<std::string, std::pair<uint32_t, uint32_t>> cases[] = {
      {"14.2.1", {14, 2}}, {"13", {13, 0}},    {" 12 . 7", {12, 7}},     {"A.5", {0, 5}},
      {"...", {0, 0}},     {"..14..3", {14, 3}}, {"4294967296.1", {0, 1}}, {"\n15\t.\n0", {15, 0}},
  };
  for (const auto& [version, numbers] : cases) {
    EXPECT_EQ(Pelmora::OSInfoGenerator::versionNumbers(version), numbers) << version;
  }
}

class OSInfoTest : public ::testing::Test {
 protected:
  void List(const std::string& body) {
    WriteFile(m_root.Under(Pelmora::OSInfoGenerator::osInfoPath),
              "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>");
  }
  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(OSInfoTest, FillsTheRecordFromTheVersionList) {
  const std::string longName(300, 'n');
  List("<dict><key>ProductName</key><string>" + longName +
       "</string><key>ProductVersion</key><string>14.2.1</string></dict>");
  os_info_t info;
  std::memset(&info, 0x55, sizeof(info));
  ASSERT_TRUE(Pelmora::OSInfoGenerator().getOSInfo(&info));
  EXPECT_EQ(std::string(info.name), std::string(255, 'n'));
  EXPECT_EQ(std::string(info.version), "14.2.1");
  EXPECT_EQ(info.major, 14u);
  EXPECT_EQ(info.minor, 2u);
}

TEST_F(OSInfoTest, AVersionThatIsNotTextStillSucceedsEmpty) {
  List("<dict><key>ProductName</key><string>macOS</string>"
       "<key>ProductVersion</key><integer>14</integer></dict>");
  os_info_t info{};
  ASSERT_TRUE(Pelmora::OSInfoGenerator().getOSInfo(&info));
  EXPECT_EQ(std::string(info.name), "macOS");
  EXPECT_EQ(std::string(info.version), "");
  EXPECT_EQ(info.major, 0u);
}

TEST_F(OSInfoTest, FailuresLeaveTheRecordAndSayWhy) {
  const std::string path = m_root.Under(Pelmora::OSInfoGenerator::osInfoPath);
  struct Case {
    std::string content;  // empty: no file
    std::string line;
  };
  const Case cases[] = {
      {"", "debug: The system servion plist " + path + " does not exist."},
      {"garbage", "debug: Error reading plist: "},
      {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
       "debug: Error reading plist file " + path + "."},
  };
  for (const Case& c : cases) {
    Pelmora::testing::UnifiedLogCapture log;
    if (!c.content.empty()) {
      WriteFile(path, c.content);
    }
    os_info_t info;
    std::memset(&info, 0x55, sizeof(info));
    EXPECT_FALSE(Pelmora::OSInfoGenerator().getOSInfo(&info));
    EXPECT_EQ(info.major, 0x55555555u);
    ASSERT_EQ(log.lines().size(), 2u) << c.content;
    EXPECT_THAT(log.lines()[0], ::testing::StartsWith(c.line));
    EXPECT_EQ(log.lines()[1], "error: Error: Failed to generate the OS info.");
  }
}

class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iokit::Reset();
    iokit::SetSysRoot("");
    sc::Reset();
  }
  void TearDown() override {
    iokit::Reset();
    sc::Reset();
  }
  void Root(std::initializer_list<std::pair<const char*, CFTypeRef>> properties) {
    CFRef<CFMutableDictionaryRef> dictionary(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (const auto& [key, value] : properties) {
      CFDictionarySetValue(dictionary.get(), Pelmora::makeCFString(key).get(), value);
    }
    iokit::EntrySpec spec;
    spec.classes = {"IOPlatformExpertDevice", "IOService"};
    spec.properties = dictionary.get();
    spec.path = "IODeviceTree:/";
    iokit::AddEntry(spec);
  }
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(DeviceInfoTest, FillsTheRecordFromTheRegistryTheStoreAndTheHost) {
  CFRef<CFDataRef> vendor(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("Acme Inc.\0"), 10));
  Root({{"manufacturer", vendor.get()},
        {"product-name", Pelmora::makeCFString("Lab12,1").get()},
        {"IOPlatformSerialNumber", Pelmora::makeCFString("C02XYZ").get()}});
  sc::SetComputerName("Lab Mac");
  device_info_t info;
  std::memset(&info, 0x55, sizeof(info));
  ASSERT_TRUE(Pelmora::DeviceInfoGenerator().getDeviceInfo(&info));
  EXPECT_EQ(std::string(info.vendor), "Acme Inc.");
  EXPECT_EQ(std::string(info.model), "Lab12,1");
  EXPECT_EQ(std::string(info.serial), "C02XYZ");
  EXPECT_EQ(std::string(info.computerName), "Lab Mac");
  const auto host = Pelmora::system::hostBasicInfo();
  ASSERT_TRUE(host);
  EXPECT_EQ(info.memory, host->maxMemory);
  EXPECT_EQ(std::string(info.systemType), host->processorTypeName.value_or(""));
  EXPECT_EQ(std::string(info.processor), Pelmora::system::cpuBrand().value_or(""));
}

TEST_F(DeviceInfoTest, WithoutAProductNameTheModelIsTheHardwareModel) {
  Root({});
  sc::SetComputerName("");
  device_info_t info{};
  ASSERT_TRUE(Pelmora::DeviceInfoGenerator().getDeviceInfo(&info));
  EXPECT_EQ(std::string(info.model), Pelmora::system::hardwareModel().value_or(""));
  EXPECT_EQ(std::string(info.vendor), "");
  // No computer name in the store: the host's own name.
  EXPECT_EQ(std::string(info.computerName), Pelmora::system::localHostName().value_or(""));
}

TEST_F(DeviceInfoTest, WithoutTheRegistryEntryTheCallFails) {
  device_info_t info;
  std::memset(&info, 0x55, sizeof(info));
  EXPECT_FALSE(Pelmora::DeviceInfoGenerator().getDeviceInfo(&info));
  EXPECT_EQ(info.memory, 0x5555555555555555u);
  EXPECT_THAT(m_log.lines(), ::testing::ElementsAre("debug: Cannot get hardware entry from IOKit.",
                                                    "error: Error: Failed to generate the device info."));
  EXPECT_EQ(iokit::OutstandingReferences(), 0u);
}

struct utmpx Record(short type, const char* user, int64_t seconds, int64_t microseconds) {
  struct utmpx record;
  std::memset(&record, 0, sizeof(record));
  record.ut_type = type;
  std::strncpy(record.ut_user, user, sizeof(record.ut_user));
  record.ut_tv.tv_sec = static_cast<int32_t>(seconds);
  record.ut_tv.tv_usec = static_cast<int32_t>(microseconds);
  return record;
}

TEST(DeviceEventUtils, TheNewestRecordOfEachKindInMilliseconds) {
  // The kernel's statistics, whose boot time stands in for a boot record the records lack.
  const std::string stat = "cpu 1 2 3 4\nintr 5\nbtime 1714571101\nprocesses 9\n";
  struct Case {
    std::vector<struct utmpx> records;
    std::optional<uint64_t> boot;
    std::optional<uint64_t> shutdown;
    std::optional<std::string> kernelStat = std::nullopt;
    bool noRecordsFile = false;
  };
  const Case cases[] = {
      {{Record(BOOT_TIME, "reboot", 100, 0), Record(BOOT_TIME, "reboot", 200, 999999)},
       200999, std::nullopt, stat},
      {{Record(BOOT_TIME, "reboot", 300, 500), Record(RUN_LVL, "shutdown", 400, 1500),
        Record(RUN_LVL, "runlevel", 500, 0)},
       300000, 400001},
      {{Record(BOOT_TIME, "reboot", 0, 0)}, std::nullopt, std::nullopt},
      {{Record(BOOT_TIME, "reboot", -5, 0)}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
      // Rotated since the boot, empty, or not there at all.
      {{Record(RUN_LVL, "shutdown", 400, 0), Record(USER_PROCESS, "alice", 500, 0)},
       1714571101000, 400000, stat},
      {{}, 1714571101000, std::nullopt, stat},
      {{}, 1714571101000, std::nullopt, stat, true},
      {{}, std::nullopt, std::nullopt, "cpu 1 2 3 4\nbtime \n", true},
      {{}, std::nullopt, std::nullopt, "btime 0\n"},
  };
  for (const Case& c : cases) {
    TestRoot root;
    if (!c.noRecordsFile) {
      WriteFile(root.Under("/var/log/wtmp"),
                std::string(reinterpret_cast<const char*>(c.records.data()),
                            c.records.size() * sizeof(struct utmpx)));
    }
    if (c.kernelStat) {
      WriteFile(root.Under("/proc/stat"), *c.kernelStat);
    }
    uint64_t boot = 7;
    uint64_t shutdown = 7;
    EXPECT_EQ(Pelmora::DeviceEventUtils::getBootTime(&boot), c.boot.has_value());
    EXPECT_EQ(boot, c.boot.value_or(0));
    EXPECT_EQ(Pelmora::DeviceEventUtils::getShutdownTime(&shutdown), c.shutdown.has_value());
    EXPECT_EQ(shutdown, c.shutdown.value_or(0));
  }
  TestRoot empty;
  uint64_t time = 7;
  EXPECT_FALSE(Pelmora::DeviceEventUtils::getBootTime(&time));
  EXPECT_EQ(time, 0u);
  EXPECT_FALSE(Pelmora::DeviceEventUtils::getBootTime(nullptr));
}

}  // namespace
