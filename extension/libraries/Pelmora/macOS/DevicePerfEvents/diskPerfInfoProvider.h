// The disk figures of the device-performance record: the block-storage drivers' cumulative
// statistics folded into operations and bytes per second of reading and of writing time (each
// driver's rate rounded, then summed), and the free space of the system volumes
// (diskSpaceUtils.h).
//
// Contract:
//  1. The rates come from one sample's cumulative counters, nothing is carried between samples.
//  2. None, with "Error: Could not fetch Disk perf info.", only when both the statistics and the
//     free space are missing; else a sample with zero rates, or with a free space of 0.
//  3. Sums saturate at the largest 64-bit number. No state; called on the aggregator's queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "DevicePerfEvents/diskSourceProviders.h"

namespace Pelmora {

struct DiskPerfInfo {
  uint64_t readFrequency = 0;
  uint64_t writeFrequency = 0;
  uint64_t readSpeed = 0;
  uint64_t writeSpeed = 0;
  double totalFreeSpace = 0;  // megabytes
};

class IDiskPerfInfoProvider {
 public:
  virtual ~IDiskPerfInfoProvider() = default;
  virtual std::optional<DiskPerfInfo> tryGetPerfInfo() = 0;
};

class DiskPerfInfoProvider : public IDiskPerfInfoProvider {
 public:
  DiskPerfInfoProvider(std::shared_ptr<IBlockDevicePerfInfoProvider> blockDeviceInfoProvider,
                       std::shared_ptr<IMediaDevicePerfInfoProvider> mediaInfoProvider,
                       std::shared_ptr<IFileSystemPerfInfoProvider> fileSystemInfoProvider);

  std::optional<DiskPerfInfo> tryGetPerfInfo() override;

 private:
  std::shared_ptr<IBlockDevicePerfInfoProvider> m_blockDeviceInfoProvider;
  std::shared_ptr<IMediaDevicePerfInfoProvider> m_mediaInfoProvider;
  std::shared_ptr<IFileSystemPerfInfoProvider> m_fileSystemInfoProvider;
};

}  // namespace Pelmora
