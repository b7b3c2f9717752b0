/*
 * Folds the cumulative counters of each block-storage driver into rates and adds the free space of
 * the system volumes. tryGetPerfInfo asks the driver provider first, then DiskSpaceUtils, and
 * gives up only when both fail; Rate and Add keep the numbers within 64 bits.
 */
#include "DevicePerfEvents/diskPerfInfoProvider.h"

#include <cmath>

#include "Common/Logger.h"
#include "DevicePerfEvents/diskSpaceUtils.h"

namespace Pelmora {

namespace {

// The rate rounded to a whole number, halves away from zero; the largest 64-bit number where it
// does not fit.
uint64_t Rate(uint64_t amount, double seconds) {
  const double rate = std::round(static_cast<double>(amount) / seconds);
  // The literal becomes 2^64 as a double, so this catches each rate too large for the cast, which
  // is undefined in C++ for such values.
  return rate >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(rate);
}

void Add(uint64_t& sum, uint64_t value) {
  // On overflow the builtin has already stored the wrapped sum, so it is overwritten.
  if (__builtin_add_overflow(sum, value, &sum)) {
    sum = UINT64_MAX;
  }
}

}  // namespace

DiskPerfInfoProvider::DiskPerfInfoProvider(
    std::shared_ptr<IBlockDevicePerfInfoProvider> blockDeviceInfoProvider,
    std::shared_ptr<IMediaDevicePerfInfoProvider> mediaInfoProvider,
    std::shared_ptr<IFileSystemPerfInfoProvider> fileSystemInfoProvider)
    : m_blockDeviceInfoProvider(std::move(blockDeviceInfoProvider)),
      m_mediaInfoProvider(std::move(mediaInfoProvider)),
      m_fileSystemInfoProvider(std::move(fileSystemInfoProvider)) {}

std::optional<DiskPerfInfo> DiskPerfInfoProvider::tryGetPerfInfo() {
  const std::optional<std::vector<BlockDevicePerfInfo>> drivers =
      m_blockDeviceInfoProvider->tryGetPerfInfo();
  DiskPerfInfo info;
  if (drivers) {
    for (const BlockDevicePerfInfo& driver : *drivers) {
      const double readingTime = static_cast<double>(driver.readDuration) / 1e9;
      const double writingTime = static_cast<double>(driver.writeDuration) / 1e9;
      // Without this test a driver with no reading time would divide by zero. Durations are
      // nanoseconds: 5 reads in 2000000000 are 2.5 a second, which adds 3.
      if (readingTime > 0) {
        Add(info.readFrequency, Rate(driver.readCount, readingTime));
        Add(info.readSpeed, Rate(driver.readBytes, readingTime));
      }
      if (writingTime > 0) {
        Add(info.writeFrequency, Rate(driver.writeCount, writingTime));
        Add(info.writeSpeed, Rate(driver.writeBytes, writingTime));
      }
    }
  }
  const std::optional<DiskSpaceInfo> space =
      DiskSpaceUtils::getDiskSpaceInfo(*m_mediaInfoProvider, *m_fileSystemInfoProvider);
  if (!drivers && !space) {
    Logger::logError("Error: Could not fetch Disk perf info.");
    return std::nullopt;
  }
  info.totalFreeSpace = space ? space->freeSpaceMB : 0;
  return info;
}

}  // namespace Pelmora
