#include <gtest/gtest.h>

#include <string>

#include "systemInfo/macos/systemInfoProviders.h"
#include "testSupport/captureSink.h"

namespace telemetry::macos {
namespace {

constexpr uint64_t kMB = 1048576;

TEST(DiskInfo, WholeDiskNameOfADevicePath) {
  struct Case {
    std::string path;
    const char* disk;
  };
  const Case cases[] = {
      {"/dev/disk3s1s1", "disk3"},
      {"/dev/disk1s5", "disk1"},
      {"/dev/disk12s3", "disk12"},
      // The pattern lets the last digit of the disk number stand for the slice.
      {"/dev/disk3", "disk3"},
      {"/dev/disk", ""},
      {"/dev/disk3s", ""},
      {"/dev/DISK3s1", ""},
      {"/dev/sda1", ""},
      {"disk3s1", ""},
      {"/private/dev/disk3s1", ""},
      {"", ""},
      // A mount's source text of any length (a user's own mount may name anything).
      {"/dev/disk3" + std::string(200000, 's') + "1", "disk3"},
      {"/dev/disk3" + std::string(200000, 's'), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GenerateDeviceNameFromDevicePath(c.path), c.disk) << c.path.substr(0, 40);
  }
}

MediaDeviceInfo Medium(const char* name, bool whole, int64_t size, bool removable = false,
                       bool ejectable = false, const char* group = "") {
  MediaDeviceInfo info;
  info.bsdName = name;
  info.whole = whole;
  info.leaf = !whole;
  info.size = size;
  info.removable = removable;
  info.ejectable = ejectable;
  info.volumeGroupMountedFrom = group;
  return info;
}

MediaMap Map(std::initializer_list<MediaDeviceInfo> media) {
  MediaMap map;
  for (const auto& m : media) {
    map[m.bsdName] = m;
  }
  return map;
}

TEST(DiskInfo, FreeSpaceOfTheFixedDisks) {
  struct Case {
    const char* name;
    std::vector<FileSystemInfo> fileSystems;
    MediaMap media;
    double freeMB;
    double freePercent;
  };
  const std::vector<Case> cases = {
      {"two volumes of one container: size once, each volume's used space once",
       {{"apfs", "/dev/disk3s1s1", 10 * kMB, 999 * kMB},
        {"apfs", "/dev/disk3s5", 20 * kMB, 999 * kMB}},
       Map({Medium("disk3", true, 100 * kMB), Medium("disk3s1s1", false, 0),
            Medium("disk3s5", false, 0)}),
       70, 70},
      {"the same volume mounted twice counts once",
       {{"apfs", "/dev/disk3s5", 20 * kMB, 0}, {"apfs", "/dev/disk3s5", 20 * kMB, 0}},
       Map({Medium("disk3", true, 100 * kMB)}),
       80, 80},
      {"a volume whose group is already counted adds nothing",
       {{"apfs", "/dev/disk3s5", 20 * kMB, 0}, {"apfs", "/dev/disk3s1", 15 * kMB, 0}},
       Map({Medium("disk3", true, 100 * kMB), Medium("disk3s5", false, 0),
            Medium("disk3s1", false, 0, false, false, "/dev/disk3s5")}),
       80, 80},
      {"first of a group counts, the group's second member does not",
       {{"apfs", "/dev/disk3s1", 15 * kMB, 0}, {"apfs", "/dev/disk3s7", 5 * kMB, 0}},
       Map({Medium("disk3", true, 100 * kMB),
            Medium("disk3s1", false, 0, false, false, "/dev/disk3s5"),
            Medium("disk3s7", false, 0, false, false, "/dev/disk3s5")}),
       85, 85},
      {"removable and ejectable media add nothing",
       {{"apfs", "/dev/disk3s5", 25 * kMB, 0},
        {"apfs", "/dev/disk4s1", 1 * kMB, 0},
        {"apfs", "/dev/disk5s1", 1 * kMB, 0},
        {"msdos", "/dev/disk6s1", 3 * kMB, 50 * kMB},
        {"hfs", "/dev/disk7s2", 1 * kMB, 10 * kMB}},
       Map({Medium("disk3", true, 100 * kMB), Medium("disk4", true, 50 * kMB, true),
            Medium("disk5", true, 50 * kMB, false, true),
            Medium("disk6s1", false, 50 * kMB, true), Medium("disk7s2", false, 10 * kMB)}),
       84, 76.36},
      {"no registry medium adds nothing",
       {{"apfs", "/dev/disk3s5", 25 * kMB, 0}, {"ext4", "/dev/sda1", 5 * kMB, 10 * kMB},
        {"apfs", "/dev/disk9s1", 5 * kMB, 0}},
       Map({Medium("disk3", true, 100 * kMB)}),
       75, 75},
      {"a container that is not a whole disk adds nothing",
       {{"apfs", "/dev/disk3s5", 25 * kMB, 0}, {"ext4", "/dev/sda1", 5 * kMB, 20 * kMB}},
       Map({Medium("disk3", false, 100 * kMB), Medium("sda1", false, 20 * kMB)}),
       15, 75},
      {"case of the file-system type does not matter",
       {{"APFS", "/dev/disk3s5", 50 * kMB, 0}},
       Map({Medium("disk3", true, 100 * kMB)}),
       50, 50},
      {"rounded to two decimals, halves away from zero",
       {{"ext4", "/dev/sda1", 1, 3 * kMB}},
       Map({Medium("sda1", false, 3 * kMB)}),
       3, 100},
      {"full disk: zero without an error",
       {{"ext4", "/dev/sda1", 10 * kMB, 10 * kMB}},
       Map({Medium("sda1", false, 10 * kMB)}),
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<testing::CaptureSink>();
    auto logger = quelt::log::CreateLogger("telemetry::TlmSystemInfo", {sink});
    const DiskInfo info = ComputeDiskInfo(c.fileSystems, c.media, logger);
    EXPECT_DOUBLE_EQ(info.freeSpaceMB, c.freeMB);
    EXPECT_DOUBLE_EQ(info.freeSpacePercent, c.freePercent);
    EXPECT_TRUE(sink->Lines().empty());
  }
}

TEST(DiskInfo, FiguresThatCannotBeRightAreLoggedAsZero) {
  auto sink = std::make_shared<testing::CaptureSink>();
  auto logger = quelt::log::CreateLogger("telemetry::TlmSystemInfo", {sink});

  DiskInfo none = ComputeDiskInfo({{"apfs", "/dev/disk3s5", 1, 0}}, {}, logger);
  EXPECT_EQ(none.freeSpaceMB, 0);
  EXPECT_EQ(none.freeSpacePercent, 0);
  DiskInfo overfull =
      ComputeDiskInfo({{"ext4", "/dev/sda1", 30 * kMB, 10 * kMB}},
                      Map({Medium("sda1", false, 10 * kMB)}), logger);
  EXPECT_EQ(overfull.freeSpaceMB, 0);
  EXPECT_EQ(overfull.freeSpacePercent, 0);

  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, quelt::log::Level::Error);
  EXPECT_EQ(lines[0].text, "Could not determine total diskspace available.");
  EXPECT_EQ(lines[1].text, "Used disk space greater than total available disk space.");
}

TEST(DiskInfo, RoundingHalvesAwayFromZero) {
  // 0.125 MB free of 1 MB: 12.5 hundredths of a MB round up, the percentage is exact.
  const DiskInfo info = ComputeDiskInfo({{"ext4", "/dev/sda1", kMB - kMB / 8, kMB}},
                                        Map({Medium("sda1", false, 0)}), nullptr);
  EXPECT_DOUBLE_EQ(info.freeSpaceMB, 0.13);
  EXPECT_DOUBLE_EQ(info.freeSpacePercent, 12.5);
  // 5 bytes of 1,000,000 free: both round down to 0.
  const DiskInfo tiny = ComputeDiskInfo({{"ext4", "/dev/sda1", 999995, 1000000}},
                                        Map({Medium("sda1", false, 0)}), nullptr);
  EXPECT_DOUBLE_EQ(tiny.freeSpacePercent, 0);
  EXPECT_DOUBLE_EQ(tiny.freeSpaceMB, 0);
}

}  // namespace
}  // namespace telemetry::macos
