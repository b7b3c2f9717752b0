// The memory figures of the device-performance record: physical memory, the memory in use
// (active, compressor and wired pages), its share of physical memory and the share of
// file-backed pages, from the host's virtual-memory counters (HostStatistics).
//
// Contract:
//  1. HostStatistics::tryGetVMStatistics gives the 26 named figures of VmStatistics, or none
//     after one error line: when the counters, the swap usage or (until it has been read once)
//     the physical memory size cannot be read. The size is read once and kept.
//  2. The byte counts use the page size of the swap-usage record. The shares are computed in
//     32-bit floating point and rounded to two decimals. A map without one of the six figures
//     used gives none with "Error: Could not fetch Memory perf info. Parsing virtual memory
//     attributes failed.".
//  3. Products and sums saturate at the largest 64-bit number. Called on the aggregator's queue
//     only: no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Common/systemQueries.h"
#include "base/expected.h"

namespace Pelmora {

// The keys of the map that HostStatistics gives.
struct VmStatistics {
  static constexpr const char* totalRAM = "totalRAM";
  static constexpr const char* freeCount = "freeCount";
  static constexpr const char* activeCount = "activeCount";
  static constexpr const char* inactiveCount = "inactiveCount";
  static constexpr const char* speculativeCount = "speculativeCount";
  static constexpr const char* throttledCount = "throttledCount";
  static constexpr const char* wiredCount = "wiredCount";
  static constexpr const char* purgeableCount = "purgeableCount";
  static constexpr const char* faults = "faults";
  static constexpr const char* cowFaults = "cowFaults";
  static constexpr const char* zeroFillCount = "zeroFillCount";
  static constexpr const char* reactivations = "reactivations";
  static constexpr const char* purges = "purges";
  static constexpr const char* externalPageCount = "externalPageCount";
  static constexpr const char* internalPageCount = "internalPageCount";
  static constexpr const char* totalUnCompressedPagesInCompressor =
      "totalUnCompressedPagesInCompressor";
  static constexpr const char* compressorPageCount = "compressorPageCount";
  static constexpr const char* decompressions = "decompressions";
  static constexpr const char* compressions = "compressions";
  static constexpr const char* pageIns = "pageIns";
  static constexpr const char* pageOuts = "pageOuts";
  static constexpr const char* swapIns = "swapIns";
  static constexpr const char* swapOuts = "swapOuts";
  static constexpr const char* usedSwap = "usedSwap";
  static constexpr const char* totalSwap = "totalSwap";
  static constexpr const char* pageSize = "pageSize";
};

using VmStatisticsMap = std::map<std::string, int64_t>;

class IHostStatistics {
 public:
  virtual ~IHostStatistics() = default;
  virtual std::optional<VmStatisticsMap> tryGetVMStatistics() = 0;
};

class HostStatistics : public IHostStatistics {
 public:
  struct Queries {
    std::function<std::optional<system::VMCounters>()> counters = system::vmCounters;
    std::function<quelt::expected<system::SwapUsage, int>()> swapUsage = system::swapUsage;
    std::function<quelt::expected<uint64_t, int>()> physicalMemory = system::physicalMemory;
  };

  HostStatistics();
  explicit HostStatistics(Queries queries);

  std::optional<VmStatisticsMap> tryGetVMStatistics() override;

 private:
  Queries m_queries;
  std::optional<uint64_t> m_totalRAM;
};

struct MemoryPerfInfo {
  uint64_t totalPhysical = 0;
  uint64_t inUse = 0;
  float usagePercent = 0;
  float pageFileUsage = 0;
};

class IMemoryPerfInfoProvider {
 public:
  virtual ~IMemoryPerfInfoProvider() = default;
  virtual std::optional<MemoryPerfInfo> tryGetPerfInfo() = 0;
};

class MemoryPerfInfoProvider : public IMemoryPerfInfoProvider {
 public:
  explicit MemoryPerfInfoProvider(std::shared_ptr<IHostStatistics> hostStatistics);
  std::optional<MemoryPerfInfo> tryGetPerfInfo() override;

 private:
  std::shared_ptr<IHostStatistics> m_hostStatistics;
};

}  // namespace Pelmora
