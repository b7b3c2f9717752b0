// For the resource-consumer tests: consumers made in one line, and the module's log lines.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Common/testLog.h"
#include "ResourceConsumerEvents/appConsumerInfo.h"

namespace Pelmora::testing {

// Sums as if already measured, for tests that need no readings. Network and GPU stay 0, and by
// default the sums stand for one process.
inline AggregatedAttributes Sums(double cpu, double memory, uint64_t disk,
                                 uint64_t appsCount = 1) {
  AggregatedAttributes sums;
  sums.cpuPercent = cpu;
  sums.memoryPercent = memory;
  sums.diskIOBytesPerSec = disk;
  sums.appsCount = appsCount;
  return sums;
}

// For tests where identity, path or sums matter: the reading is all zeros, time included, so it
// suits no interval measurement.
inline std::shared_ptr<AppConsumerInfo> Consumer(
    int64_t pid, int64_t ppid, const std::string& path,
    std::optional<AggregatedAttributes> sums = std::nullopt, int64_t snapshotCount = 1,
    const std::string& user = "alice") {
  return std::make_shared<AppConsumerInfo>(AppConsumerInfo::Identity{pid, ppid, path, user},
                                           AppConsumerInfo::Reading{}, sums, snapshotCount);
}

// A reading of one process at `timestamp`.
inline AppConsumerInfo::Reading ReadingAt(double timestamp, uint64_t cpuTime = 0,
                                          uint64_t memory = 0, uint64_t diskRead = 0,
                                          uint64_t diskWritten = 0) {
  // Counters are cumulative, so an interval needs two of these with the same pid. CPU time is in
  // nanoseconds: 1000000000 more after 10 s is 10 percent.
  AppConsumerInfo::Reading reading;
  reading.timestamp = timestamp;
  reading.cpuTime = cpuTime;
  reading.memoryUsedBytes = memory;
  reading.diskReadBytes = diskRead;
  reading.diskWriteBytes = diskWritten;
  return reading;
}

// Parent and user are fixed, so two calls with the same pid and path give the same consumer, as a
// merge requires. It starts without sums.
inline std::shared_ptr<AppConsumerInfo> ProcessAt(int64_t pid, const AppConsumerInfo::Reading& reading,
                                                  int64_t snapshotCount = 1,
                                                  const std::string& path = "/bin/worker") {
  return std::make_shared<AppConsumerInfo>(AppConsumerInfo::Identity{pid, 1, path, "alice"},
                                           reading, std::nullopt, snapshotCount);
}

}  // namespace Pelmora::testing
