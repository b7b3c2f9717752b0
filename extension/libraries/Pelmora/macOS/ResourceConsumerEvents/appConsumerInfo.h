// Processes as resource consumers: one process with its latest cumulative reading and the sums
// of the per-interval attributes measured so far (AppConsumerInfo), the reading of every live
// process that makes one snapshot (AppConsumerInfoProvider), and a snapshot that merges newer
// ones into itself (ResourceConsumerInfo).
//
// Contract:
//  1. Two consumers are the same consumer when their pid and ppid are equal and their paths are
//     equal ignoring letter case; IdentityHash agrees with that.
//  2. aggregate(newer) turns two readings of one process at least a second apart into one
//     interval: CPU percent of the whole machine, the newer footprint as a percent of physical
//     memory (0 when the physical memory is unknown), disk bytes (read plus written) per
//     second. A newer reading that is not later by a second, or whose CPU or disk counters went
//     down, changes nothing and is logged (error, then the consumers' info lines).
//  3. aggregate(attributes) adds to the sums; the first one also counts the consumer itself
//     (appsCount starts at 1). rollUp(children) adds the children's sums, their appsCount
//     included; it leaves a consumer without attributes as it is only when given no children.
//  4. The identity (pid to user) and snapshotCount never change after construction; a copy is
//     a new object with the same fields.
//  5. AppConsumerInfoProvider::snapshot reads every live process through its three readers;
//     a process that cannot be read is left out ("Could not initialize AppConsumerInfo for
//     pid: %d" when the caller is root), and a snapshot without any process is none.
//  6. ResourceConsumerInfo::aggregate(newer) merges a newer snapshot (or one older by less than
//     a second): a process in both gains one interval; a new process joins, copied, without
//     attributes; a process that has gone keeps what it had.
//  7. Nothing here is guarded: a consumer or snapshot is used on one queue at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ResourceConsumerEvents/processInfo.h"
#include "ResourceConsumerEvents/processResourceUsage.h"
#include "ResourceConsumerEvents/processTree.h"

namespace Pelmora {

struct AggregatedAttributes {
  double cpuPercent = 0;
  double memoryPercent = 0;
  uint64_t diskIOBytesPerSec = 0;
  uint64_t networkIOBytesPerSec = 0;
  double gpuPercent0 = 0;
  double gpuPercent1 = 0;
  double gpuPercent2 = 0;
  uint64_t appsCount = 0;

  AggregatedAttributes& operator+=(const AggregatedAttributes& other);
};

class AppConsumerInfo final : public ProcessTreeRepresentable {
 public:
  struct Identity {
    int64_t pid = -1;
    int64_t ppid = -1;
    std::string path;
    std::string user;
  };
  // One cumulative reading of the process, at `timestamp` (seconds since 1970).
  struct Reading {
    uint64_t cpuTime = 0;
    uint64_t memoryUsedBytes = 0;
    uint64_t diskReadBytes = 0;
    uint64_t diskWriteBytes = 0;
    uint64_t networkTransferBytes = 0;
    float gpuPercent0 = 0;
    float gpuPercent1 = 0;
    float gpuPercent2 = 0;
    double timestamp = 0;
  };

  AppConsumerInfo(Identity identity, const Reading& reading,
                  std::optional<AggregatedAttributes> aggregatedAttributes, int64_t snapshotCount);
  AppConsumerInfo(const AppConsumerInfo& other);
  AppConsumerInfo& operator=(const AppConsumerInfo&) = delete;

  int64_t pid() const override { return m_identity.pid; }
  int64_t ppid() const override { return m_identity.ppid; }
  const std::string& path() const { return m_identity.path; }
  const std::string& packageName() const { return m_packageName; }
  const std::string& user() const { return m_identity.user; }
  int64_t snapshotCount() const { return m_snapshotCount; }
  const Reading& reading() const { return m_reading; }
  double timestamp() const { return m_reading.timestamp; }
  const std::optional<AggregatedAttributes>& aggregatedAttributes() const {
    return m_aggregatedAttributes;
  }

  // The sums divided by the number of snapshot intervals of a report (by 1 when snapshotCount
  // is below 2), the disk rate rounded halves away from zero; none without attributes.
  struct Averages {
    double cpuPercent = 0;
    double memoryPercent = 0;
    uint64_t diskIOBytesPerSec = 0;
    double gpuPercent0 = 0;
    double gpuPercent1 = 0;
    double gpuPercent2 = 0;
  };
  std::optional<Averages> averages() const;

  void aggregate(const AppConsumerInfo& newer);
  void aggregate(const AggregatedAttributes& attributes);
  void rollUp(const std::vector<std::shared_ptr<ProcessTreeRepresentable>>& children) override;

  // "App Consumer Info: { package: %@, user: %@, pid: %d, ppid: %d }" at info level.
  void log() const;

  bool sameConsumer(const AppConsumerInfo& other) const;
  struct IdentityHash {
    size_t operator()(const std::shared_ptr<AppConsumerInfo>& consumer) const;
  };
  struct IdentityEqual {
    bool operator()(const std::shared_ptr<AppConsumerInfo>& a,
                    const std::shared_ptr<AppConsumerInfo>& b) const {
      return a->sameConsumer(*b);
    }
  };

  // The first component of the path, from the root down, that ends in ".app"; else the last
  // component.
  static std::string packageNameOf(std::string_view path);
  // The newer footprint as a percent of the physical memory; 0 when that is 0.
  static double memoryPercentOf(uint64_t footprint, double physicalMemory);
  // The machine's physical memory in bytes, read once; 0 when it cannot be read.
  static double physicalMemory();

 private:
  Identity m_identity;
  std::string m_packageName;
  int64_t m_snapshotCount;
  Reading m_reading;
  std::optional<AggregatedAttributes> m_aggregatedAttributes;
};

using AppConsumers = std::vector<std::shared_ptr<AppConsumerInfo>>;

// Reads one process as an implementation of `Interface`, or gives null.
template <typename Interface>
using ProcessReader = std::function<std::unique_ptr<Interface>(int32_t pid)>;

// The reader of a type with a `static std::optional<Type> make(int32_t pid)`.
template <typename Type, typename Interface>
ProcessReader<Interface> readerOf() {
  return [](int32_t pid) -> std::unique_ptr<Interface> {
    std::optional<Type> value = Type::make(pid);
    if (!value) {
      return nullptr;
    }
    return std::make_unique<Type>(std::move(*value));
  };
}

// Seconds since 1970 now, with fractions.
double secondsSince1970();

struct AppConsumerInfoProvider {
  ProcessReader<IProcessInfo> processInfoType;
  ProcessReader<IProcessResourceUsage> resourceUsageType;
  // Carried, never consulted: network transfer is not measured.
  ProcessReader<IProcessNetworkUsage> networkUsageType;
  std::function<std::vector<int32_t>()> processList;
  std::function<double()> clock;

  // ProcessInfo, ProcessResourceUsage and ProcessNetworkUsage over every live process.
  static AppConsumerInfoProvider live();

  std::optional<AppConsumers> snapshot(int64_t snapshotCount) const;
};

class ResourceConsumerInfo {
 public:
  ResourceConsumerInfo(AppConsumers appConsumers, double timestamp)
      : m_appConsumers(std::move(appConsumers)), m_timestamp(timestamp) {}

  const AppConsumers& appConsumers() const { return m_appConsumers; }
  double timestamp() const { return m_timestamp; }

  void aggregate(const ResourceConsumerInfo& newer);

 private:
  AppConsumers m_appConsumers;
  double m_timestamp;
};

}  // namespace Pelmora
