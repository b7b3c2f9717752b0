// The disk sources over the IOKit stand-in and a mount listing, the free space of the system
// volumes, and the disk figures folded from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "DevicePerfEvents/diskPerfInfoProvider.h"
#include "DevicePerfEvents/diskSourceProviders.h"
#include "DevicePerfEvents/diskSpaceUtils.h"
#include "DevicePerfEvents/perfTestSupport.h"
#include "testSupport/testRoot.h"

namespace {

using namespace Pelmora;
using Pelmora::testing::AddEntry;
using ::testing::ElementsAre;

class DiskSources : public Pelmora::testing::RegistryFixture {};

TEST_F(DiskSources, BlockDriversWithTheirStatistics) {
  const char* driver = "IOBlockStorageDriver";
  // The braces list class names, the entry's own class first; the JSON text holds its properties.
  // Only this entry has all six counters.
  AddEntry({driver, "IOStorage", "IOService"},
           R"j({"IOClass":"IOBlockStorageDriver","Statistics":{"Operations (Read)":10,
              "Bytes (Read)":4096,"Total Time (Read)":4000000000,"Operations (Write)":5,
              "Bytes (Write)":2048,"Total Time (Write)":2000000000}})j");
  // Read but never written: left out, its reads too.
  AddEntry({driver}, R"j({"IOClass":"IOBlockStorageDriver","Statistics":{"Operations (Read)":3,
              "Total Time (Read)":100,"Total Time (Write)":0}})j");
  // The class name in another letter case is read; missing counters are 0.
  AddEntry({driver}, R"j({"IOClass":"ioblockstoragedriver","Statistics":{
              "Total Time (Read)":1,"Total Time (Write)":"many"}})j");
  // Both times are above zero and no counts are given, so this driver is kept, with zeros for what
  // is missing.
  AddEntry({driver}, R"j({"IOClass":"IOBlockStorageDriver","Statistics":{
              "Total Time (Read)":7,"Total Time (Write)":8}})j");
  // A subclass, a driver without statistics.
  AddEntry({"AppleNVMeStorageDriver", driver}, R"j({"IOClass":"AppleNVMeStorageDriver",
              "Statistics":{"Total Time (Read)":1,"Total Time (Write)":1}})j");
  AddEntry({driver}, R"j({"IOClass":"IOBlockStorageDriver"})j");

  auto registry = std::make_shared<IORegistry>();
  BlockDevicePerfInfoProvider provider(registry);
  const auto drivers = provider.tryGetPerfInfo();
  ASSERT_TRUE(drivers);
  EXPECT_THAT(*drivers, ElementsAre(BlockDevicePerfInfo{10, 4096, 4000000000, 5, 2048, 2000000000},
                                    BlockDevicePerfInfo{0, 0, 7, 0, 0, 8}));
  EXPECT_THAT(Lines("error"),
              ElementsAre("Could not read statistics info from IOBlockStorageDriver.",
                          "Could not read statistics info from IOBlockStorageDriver."));

  platform::iokit::control::SetMatchingFails(true);
  // A failed lookup gives an empty optional and logs its own message.
  EXPECT_FALSE(provider.tryGetPerfInfo());
  EXPECT_EQ(Lines("error").back(), "Could not fetch IOBlockStorageDriver info.");
}

TEST_F(DiskSources, MediaNeedEveryRequiredKey) {
  const std::string whole =
      R"j("Whole":true,"Leaf":false,"Ejectable":false,"Removable":false,"Size":500000000000)j";
  AddEntry({"IOMedia"}, R"j({"BSD Name":"disk3",)j" + whole + "}");
  AddEntry({"IOMedia"}, R"j({"BSD Name":"disk3s1","VolGroupMntFromName":"/dev/disk3s1",)j" +
                            whole + "}");
  // A value of the wrong type in the optional VolGroupMntFromName only leaves that field empty;
  // the medium is still listed.
  AddEntry({"IOMedia"}, R"j({"BSD Name":"disk4","VolGroupMntFromName":7,)j" + whole + "}");
  // Left out: Whole is the number 1, not a boolean, and a required key has to have the right type.
  AddEntry({"IOMedia"}, R"j({"BSD Name":"disk5","Whole":1,"Leaf":false,"Ejectable":false,
              "Removable":false,"Size":1})j");
  // Left out as well: it has no BSD Name.
  AddEntry({"IOMedia"}, R"j({"Whole":true,"Leaf":false,"Ejectable":false,"Removable":false,
              "Size":1})j");

  MediaDevicePerfInfoProvider provider(std::make_shared<IORegistry>());
  const auto media = provider.tryGetPerfInfo();
  ASSERT_TRUE(media);
  ASSERT_EQ(media->size(), 3u);
  EXPECT_EQ((*media)[0], (MediaDevicePerfInfo{"disk3", true, false, false, false, 500000000000,
                                              std::nullopt}));
  EXPECT_EQ((*media)[1].volGroupMntPath, "/dev/disk3s1");
  EXPECT_EQ((*media)[2].volGroupMntPath, std::nullopt) << "not a text";
  EXPECT_EQ(Lines("error").size(), 2u);
}

TEST_F(DiskSources, FileSystemsButDeviceAndAutomountOnesWithTheirSizes) {
  using Listed = quelt::expected<std::vector<system::MountedFileSystem>, system::MountListingError>;
  // The listing is passed in as a function, so the test decides what is mounted. Each entry gives
  // type, mount point, source, block size, total blocks and free blocks.
  FileSystemPerfInfoProvider provider([]() -> Listed {
    return std::vector<system::MountedFileSystem>{
        {"apfs", "/", "/dev/disk3s1", 4096, 1000, 616},
        {"devfs", "/dev", "devfs", 512, 10, 0},
        {"AutoFS", "/net", "map -hosts", 0, 0, 0},
        {"NullFS", "/x", "/y", 0, 0, 0},
        {"hfs", "/Volumes/Big", "/dev/disk5s2", 1ull << 32, 1ull << 33, 0},
    };
  });
  const auto systems = provider.tryGetPerfInfo();
  ASSERT_TRUE(systems);
  // The devfs, AutoFS and NullFS entries are dropped.
  ASSERT_EQ(systems->size(), 2u);
  // Total is 4096 * 1000; used is 4096 * (1000 - 616) = 1572864, which the debug line below shows
  // as 1.5 in units of 1048576 bytes.
  EXPECT_EQ((*systems)[0], (FileSystemPerfInfo{"/dev/disk3s1", "apfs", 4096000, 1572864}));
  // 2^32 * 2^33 is 2^65, beyond 64 bits, so the total saturates rather than wrapping to 0.
  EXPECT_EQ((*systems)[1].totalBytes, UINT64_MAX) << "a product that does not fit";
  const auto debug = Lines("debug");
  ASSERT_FALSE(debug.empty());
  EXPECT_THAT(debug[0], ::testing::HasSubstr("\"used bytes (MB)\": 1.5"));
  EXPECT_THAT(debug[0], ::testing::HasSubstr("\"f_mntonname\": \"/\""));

  // The error carries the returned count first and errno second, and both appear in the message.
  FileSystemPerfInfoProvider failing(
      []() -> Listed { return quelt::unexpected(system::MountListingError{0, 5}); });
  EXPECT_FALSE(failing.tryGetPerfInfo());
  EXPECT_EQ(Lines("error").back(), "Error: getfsstat returned 0. errno: 5");
}

TEST_F(DiskSources, LinuxMountsFromTheMountTableWithSizesOfLocalDevicesOnly) {
  telemetry::testing::TestRoot root;
  const std::string mounted = root.Path() + "/volume";
  telemetry::testing::MakeFolders(mounted);
  // The table is written under the test root, where mountedFileSystems reads it. /dev/null serves
  // as a device path that exists on Linux; the sizes come from the mount folder, not from the
  // device.
  telemetry::testing::WriteFile(root.Under("/proc/self/mounts"),
                                "/dev/null " + mounted + " ext4 rw 0 0\n" +
                                    "server:/export " + mounted + " nfs rw 0 0\n"
                                    "proc /proc proc rw 0 0\n");
  const auto listed = system::mountedFileSystems();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  struct statvfs sizes {};
  // Asks the same folder directly, so the expected sizes are those of whatever file system holds
  // the test root. Free blocks are not compared; they can change between the two calls.
  ASSERT_EQ(::statvfs(mounted.c_str(), &sizes), 0);
  EXPECT_EQ((*listed)[0].mountedOn, mounted);
  EXPECT_EQ((*listed)[0].type, "ext4");
  EXPECT_EQ((*listed)[0].blockSize, sizes.f_frsize);
  EXPECT_EQ((*listed)[0].totalBlocks, sizes.f_blocks);
  EXPECT_EQ((*listed)[1].mountedFrom, "server:/export");
  EXPECT_EQ((*listed)[1].totalBlocks, 0u) << "a server is never asked";

  // A device mounted again (a bind mount, a btrfs subvolume, under another name of it) is the
  // file system already listed.
  const std::string again = root.Path() + "/again";
  telemetry::testing::MakeFolders(again);
  telemetry::testing::WriteFile(root.Under("/proc/self/mounts"),
                                "/dev/null " + mounted + " ext4 rw 0 0\n" +
                                    "tmpfs /tmp tmpfs rw 0 0\n"
                                    "/dev/null " + again + " ext4 rw 0 0\n" +
                                    "/dev/../dev/null /srv ext4 rw 0 0\n"
                                    "tmpfs /run tmpfs rw 0 0\n");
  const auto once = system::mountedFileSystems();
  ASSERT_TRUE(once);
  // Of five lines three remain. The later /dev/null lines repeat a device, one of them under
  // another spelling of its path; the two tmpfs lines share a source name too, yet both stay
  // because tmpfs is no device.
  ASSERT_EQ(once->size(), 3u);
  EXPECT_EQ((*once)[0].mountedOn, mounted);
  EXPECT_EQ((*once)[0].totalBlocks, sizes.f_blocks);
  EXPECT_EQ((*once)[1].mountedOn, "/tmp");
  EXPECT_EQ((*once)[2].mountedOn, "/run");

  telemetry::testing::WriteFile(root.Under("/proc/self/mounts"), "");
  // An empty table gives 0 and an absent one gives -1, so the two failures can be told apart.
  ASSERT_FALSE(system::mountedFileSystems());
  EXPECT_EQ(system::mountedFileSystems().error().returned, 0);
  ::unlink(root.Under("/proc/self/mounts").c_str());
  EXPECT_EQ(system::mountedFileSystems().error().returned, -1);
}

using Media = Pelmora::testing::FixedMedia;
using FileSystems = Pelmora::testing::FixedFileSystems;

struct Blocks : IBlockDevicePerfInfoProvider {
  std::optional<std::vector<BlockDevicePerfInfo>> value;
  std::optional<std::vector<BlockDevicePerfInfo>> tryGetPerfInfo() override { return value; }
};

// A whole disk. The flags are passed removable first, while the struct lists ejectable before
// removable, so the two change places here.
MediaDevicePerfInfo Disk(const std::string& name, uint64_t size, bool removable = false,
                         bool ejectable = false) {
  return {name, true, false, ejectable, removable, size, std::nullopt};
}
// A leaf volume with size 0: the capacity has to come from its whole disk or from its file system.
MediaDevicePerfInfo Volume(const std::string& name, std::optional<std::string> group = {},
                           bool removable = false) {
  return {name, false, true, false, removable, 0, std::move(group)};
}

TEST_F(DiskSources, FreeSpaceOfTheSystemVolumes) {
  struct Case {
    const char* name;
    std::vector<MediaDevicePerfInfo> media;
    std::vector<FileSystemPerfInfo> fileSystems;
    std::optional<double> megabytes;
    float percent;
  };
  // Sizes here are decimal, results are in units of 1048576 bytes: 300 * G comes out as 286102.29,
  // kept to two decimals.
  const uint64_t G = 1000000000;
  // In the first case both volumes share one container: 500 - 150 - 50 leaves 300, or 60 percent.
  // In the second only the first listed member of the group is subtracted, 500 - 200; taking both
  // would leave 200. The HFS+ case subtracts within the partition, 100 - 25, and the last one
  // would be negative, so it ends at 0.
  const Case cases[] = {
      {"a container counted once, by its whole disk",
       {Disk("disk3", 500 * G), Volume("disk3s1"), Volume("disk3s5")},
       {{"/dev/disk3s1", "apfs", 0, 150 * G}, {"/dev/disk3s5", "APFS", 0, 50 * G}},
       286102.29, 60.0f},
      {"one volume group adds the used space of its first member only",
       {Disk("disk3", 500 * G), Volume("disk3s1", "/dev/disk3s5"), Volume("disk3s5", "/dev/disk3s5")},
       {{"/dev/disk3s1", "apfs", 0, 200 * G}, {"/dev/disk3s5", "apfs", 0, 100 * G}},
       286102.29, 60.0f},
      {"removable, ejectable and network volumes count nothing",
       {Disk("disk3", 500 * G), Volume("disk3s1"), Disk("disk6", 64 * G, true), Volume("disk6s1"),
        Disk("disk7", 8 * G, false, true), {"disk7s1", false, true, true, false, 0, {}}},
       {{"/dev/disk3s1", "apfs", 0, 200 * G}, {"/dev/disk6s1", "apfs", 0, 1},
        {"/dev/disk7s1", "hfs", 8 * G, 1}, {"//guest@server/share", "smbfs", G, 1}},
       286102.29, 60.0f},
      {"an internal HFS+ partition counts with its own sizes",
       {Disk("disk0", 100 * G), Volume("disk0s2")},
       {{"/dev/disk0s2", "hfs", 100 * G, 25 * G}},
       71525.57, 75.0f},
      {"only network file systems",
       {Disk("disk3", 500 * G)},
       {{"server:/export", "nfs", G, 1}, {"//server/share", "smbfs", G, 1}},
       std::nullopt, 0},
      {"more used than there is",
       {Disk("disk0", 100 * G), Volume("disk0s2")},
       {{"/dev/disk0s2", "hfs", 100 * G, 101 * G}},
       0.0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Media media;
    media.value = c.media;
    FileSystems fileSystems;
    fileSystems.value = c.fileSystems;
    const auto space = DiskSpaceUtils::getDiskSpaceInfo(media, fileSystems);
    ASSERT_EQ(space.has_value(), c.megabytes.has_value());
    if (space) {
      EXPECT_DOUBLE_EQ(space->freeSpaceMB, *c.megabytes);
      EXPECT_FLOAT_EQ(space->freeSpacePercentage, c.percent);
    }
  }
  // The first line comes from the case with network file systems only, the other three from the
  // case where more is used than there is; the remaining cases log no error.
  EXPECT_THAT(Lines("error"),
              ElementsAre("Could not determine total diskspace available.",
                          "Used disk space greater than total available disk space",
                          "Setting disk free space to 0 MB", "Setting disk free space percent to 0%"));

  Media none;
  FileSystems some;
  some.value.emplace();
  // Without media there is no free space to give, even though the file system list itself was
  // read.
  EXPECT_FALSE(DiskSpaceUtils::getDiskSpaceInfo(none, some));
}

TEST(DiskSpaceUtils, LastPathComponentOfADevicePath) {
  // The result is percent-decoded and a trailing slash is ignored, while a lone slash stays. A
  // bare space or a broken escape makes the path invalid, which gives no component.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/dev/disk3s1", "disk3s1"},
      {"//guest@server/share", "share"},
      {"smb://server/share%20one/", "share one"},
      {"server:/export", "export"},
      {"tmpfs", "tmpfs"},
      {"/", "/"},
      {"map -hosts", std::nullopt},
      {"/dev/bad%zz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, last] : cases) {
    EXPECT_EQ(DiskSpaceUtils::lastPathComponent(path), last) << path;
  }
}

TEST_F(DiskSources, InvalidDevicePathIsPrintedAndLeftOut) {
  Media media;
  media.value = {Disk("disk0", 1000), Volume("disk0s1")};
  FileSystems fileSystems;
  fileSystems.value = {{"map auto_home", "autofs", 1, 1}, {"/dev/disk0s1", "hfs", 1000, 500}};
  ::testing::internal::CaptureStdout();
  // The invalid name goes to standard output and the rest is still counted: disk0s1 with 500 of
  // 1000 used gives 50 percent.
  const auto space = DiskSpaceUtils::getDiskSpaceInfo(media, fileSystems);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "invalid device name map auto_home\n");
  ASSERT_TRUE(space);
  EXPECT_FLOAT_EQ(space->freeSpacePercentage, 50.0f);
}

TEST_F(DiskSources, DiskFiguresFoldTheDriversRatesAndTheFreeSpace) {
  auto blocks = std::make_shared<Blocks>();
  auto media = std::make_shared<Media>();
  auto fileSystems = std::make_shared<FileSystems>();
  // The provider shares these fakes, so each change to them below takes effect at its next call.
  DiskPerfInfoProvider provider(blocks, media, fileSystems);

  // 2.5 operations a second adds 3, 2.4 adds 2; bytes likewise.
  blocks->value = {{5, 2500, 2000000000, 12, 1000, 5000000000},
                   {12, 100, 5000000000, 0, 0, 1}};
  media->value = {Disk("disk0", 100 * 1000000000ull), Volume("disk0s2")};
  fileSystems->value = {{"/dev/disk0s2", "hfs", 100 * 1000000000ull, 25 * 1000000000ull}};
  auto info = provider.tryGetPerfInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->readFrequency, 3u + 2u);
  // 2500 bytes in 2 s are 1250 and 100 in 5 s are 20. Of the writes, 12 in 5 s are 2.4 and round
  // to 2; the second driver has a write time but no writes, which adds 0.
  EXPECT_EQ(info->readSpeed, 1250u + 20u);
  EXPECT_EQ(info->writeFrequency, 2u + 0u);
  EXPECT_EQ(info->writeSpeed, 200u);
  EXPECT_DOUBLE_EQ(info->totalFreeSpace, 71525.57);

  // Either half alone still makes a sample; both missing make none.
  blocks->value.emplace();
  // The driver list is present but empty, which is a reading with zero rates and no failure.
  info = provider.tryGetPerfInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->readFrequency + info->writeFrequency + info->readSpeed + info->writeSpeed, 0u);
  media->value.reset();
  blocks->value = {{5, 2500, 2000000000, 12, 1000, 5000000000}};
  info = provider.tryGetPerfInfo();
  ASSERT_TRUE(info);
  // The media are missing, so the free space falls back to 0 and the sample is still made from the
  // drivers.
  EXPECT_EQ(info->totalFreeSpace, 0.0);
  blocks->value.reset();
  // The media are still missing from the step before, so now both halves fail.
  EXPECT_FALSE(provider.tryGetPerfInfo());
  EXPECT_EQ(Lines("error").back(), "Error: Could not fetch Disk perf info.");
}

}  // namespace
