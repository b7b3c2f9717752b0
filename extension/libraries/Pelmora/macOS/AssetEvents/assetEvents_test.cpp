// The asset snapshot with a fake system profiler and disk sources, and the source's timer.
#include "AssetEvents/assetEvents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Common/osInfo.h"
#include "Common/testLog.h"
#include "DevicePerfEvents/perfTestSupport.h"

namespace {

using namespace Pelmora;
using Pelmora::testing::FakeRunner;
using ::testing::Contains;
using ::testing::ElementsAre;

using Media = Pelmora::testing::FixedMedia;
using FileSystems = Pelmora::testing::FixedFileSystems;

TEST(AssetInfoProvider, FirmwareFromTheHardwareReport) {
  struct Case {
    const char* output;
    std::optional<std::string> firmware;
    const char* line;
  };
  const Case cases[] = {
      {R"({"SPHardwareDataType":[{"system_firmware_version":"10151.1.1","boot_rom_version":"x"}]})",
       "10151.1.1", nullptr},
      {R"({"SPHardwareDataType":[{"boot_rom_version":"MBP151.0204.B00"}]})", "MBP151.0204.B00",
       nullptr},
      {R"({"SPHardwareDataType":[{"system_firmware_version":7,"boot_rom_version":"x"}]})",
       std::nullopt, "debug: Hardware info does not contain firmware version."},
      {R"({"SPHardwareDataType":[{}]})", std::nullopt,
       "debug: Hardware info does not contain firmware version."},
      {R"({"SPHardwareDataType":[]})", std::nullopt, "debug: Failed to parse hardware info."},
      {R"({"SPHardwareDataType":["text"]})", std::nullopt, "debug: Failed to parse hardware info."},
      {R"([1,2])", std::nullopt, "debug: Failed to parse hardware info."},
      {"{not json", std::nullopt, "error: Error: Exception happened when parsing hardware info."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Pelmora::testing::UnifiedLogCapture log;
    EXPECT_EQ(AssetInfoProvider::firmwareVersion(c.output), c.firmware);
    if (c.line != nullptr) {
      EXPECT_THAT(log.lines(), ElementsAre(c.line));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(AssetInfoProvider, SnapshotKeepsUnknownWhereAQueryFails) {
  Pelmora::testing::UnifiedLogCapture log;
  ::setenv("TZ", "XYZ-3", 1);
  auto runner = std::make_shared<FakeRunner>();
  runner->output = R"({"SPHardwareDataType":[{"boot_rom_version":"B00"}]})";
  auto media = std::make_shared<Media>();
  media->value = {{"disk0", true, false, false, false, 1000000000, std::nullopt},
                  {"disk0s2", false, true, false, false, 0, std::nullopt}};
  auto fileSystems = std::make_shared<FileSystems>();
  fileSystems->value = {{"/dev/disk0s2", "hfs", 1000000000, 250000000}};
  AssetInfoProvider provider(runner, media, fileSystems);

  AssetInfo info = provider.getAssertInfo();
  EXPECT_EQ(info.firmwareVersion, "B00");
  EXPECT_EQ(info.timeZone, "XYZ");
  EXPECT_DOUBLE_EQ(info.diskFreeSpaceMb, 715.26);
  EXPECT_FLOAT_EQ(info.diskFreeSpacePercentage, 75.0f);
  const auto cpuMemory = DeviceInfoUtils::getCPUMemInfo();
  ASSERT_TRUE(cpuMemory);
  EXPECT_EQ(info.memoryBytes, cpuMemory->second);
  EXPECT_EQ(info.systemType, cpuMemory->first);
  EXPECT_EQ(info.processor, DeviceInfoUtils::getCPUName().value_or("Unknown"));
  EXPECT_THAT(runner->ran, ElementsAre(::testing::EndsWith("/usr/sbin/system_profiler")));
  EXPECT_THAT(runner->given, ElementsAre("SPHardwareDataType", "-json", "-detailLevel", "full"));

  runner->output.reset();
  runner->failure = CommandError{2, "No such file or directory"};
  media->value.reset();
  info = provider.getAssertInfo();
  EXPECT_EQ(info.firmwareVersion, "Unknown");
  EXPECT_EQ(info.diskFreeSpaceMb, 0.0);
  EXPECT_EQ(info.diskFreeSpacePercentage, 0.0f);
  EXPECT_THAT(log.lines(), Contains("error: Error: Failed to run SystemProfiler."));
  EXPECT_THAT(log.lines(), Contains("error: Error getting disk space info"));
  ::unsetenv("TZ");
}

struct FixedProvider : IAssetInfoProvider {
  AssetInfo info;
  int calls = 0;
  AssetInfo getAssertInfo() override {
    ++calls;
    return info;
  }
};

std::mutex s_mutex;
std::condition_variable s_arrived;
std::vector<std::string> s_records;

void Receive(asset_event_t* record) {
  std::lock_guard lock(s_mutex);
  s_records.push_back(std::to_string(record->memoryBytes) + "|" + record->processor + "|" +
                      record->firmwareVersion + "|" + record->systemType + "|" +
                      record->timeZone + "|" + std::to_string(record->diskFreeSpace) + "|" +
                      std::to_string(record->diskFreeSpacePercentage));
  s_arrived.notify_all();
}

TEST(AssetEvents, ReportsEachIntervalUntilStopped) {
  auto provider = std::make_shared<FixedProvider>();
  provider->info.memoryBytes = 17179869184;
  provider->info.processor = "Chip";
  provider->info.timeZone = "CET";
  provider->info.diskFreeSpaceMb = 1.5;
  provider->info.diskFreeSpacePercentage = 2.25f;
  auto source = std::make_shared<AssetEvents>(provider, 1);
  source->startListening(Receive);
  {
    std::unique_lock lock(s_mutex);
    ASSERT_TRUE(s_arrived.wait_for(lock, std::chrono::seconds(10),
                                   [] { return s_records.size() >= 2; }));
    EXPECT_EQ(s_records[0], "17179869184|Chip|Unknown|Unknown|CET|1.500000|2.250000");
  }
  const size_t seen = [&] {
    std::lock_guard lock(s_mutex);
    source->stopListening();
    return s_records.size();
  }();
  // Two intervals later: at most a snapshot that was under way when the stop came.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  std::lock_guard lock(s_mutex);
  EXPECT_LE(s_records.size(), seen + 1);
}

TEST(AssetEvents, AnIntervalOfZeroIsRefused) {
  Pelmora::testing::UnifiedLogCapture log;
  auto provider = std::make_shared<FixedProvider>();
  auto source = std::make_shared<AssetEvents>(provider, 0);
  EXPECT_FALSE(source->startListening(Receive));
  EXPECT_THAT(log.lines(), ElementsAre(::testing::StartsWith("error: AssetEvents: the interval 0")));
}

}  // namespace
