#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <set>

#include "systemInfo/macos/systemInfoProviders.h"

namespace telemetry::macos {
namespace {

TEST(ProvidersLinux, HostFactsOfThisMachine) {
  const auto host = DeviceInfoProvider::GetHostBasicInfo();
  ASSERT_TRUE(host.has_value());
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(host->cpuTypeName, names.machine);
  EXPECT_GT(host->maxMemory, 64u << 20);

  const auto processor = DeviceInfoProvider::GetCPUName();
  ASSERT_TRUE(processor.has_value());
  EXPECT_FALSE(processor->empty());
  EXPECT_EQ(DeviceInfoProvider::GetInfoWithSystemctl("kern.no.such.value").error(),
            TlmStatus::Unexpected);
}

TEST(ProvidersLinux, MountedFileSystemsLessTheSkippedKinds) {
  const auto list = FileSystemInfoProvider::GetFileSystemInfo();
  ASSERT_FALSE(list.empty());
  for (const FileSystemInfo& info : list) {
    EXPECT_NE(info.fileSystemType, "autofs");
    EXPECT_NE(info.fileSystemType, "devfs");
    EXPECT_LE(info.usedBytes, info.totalBytes) << info.mountedFrom;
    if (info.mountedFrom.rfind("/dev/", 0) != 0) {
      EXPECT_EQ(info.totalBytes, 0u) << info.mountedFrom;
    }
  }
  // Whatever the machine has, the computation ends in figures, never in garbage.
  const DiskInfo disk = GetDiskInfo(nullptr);
  EXPECT_GE(disk.freeSpacePercent, 0);
  EXPECT_LE(disk.freeSpacePercent, 100);
}

}  // namespace
}  // namespace telemetry::macos
