/*
 * Turns the host's virtual-memory counters into the memory figures in two steps. HostStatistics
 * runs its three queries and lays the answers out as a map from name to signed number;
 * MemoryPerfInfoProvider looks up the six entries it needs and computes bytes and shares from
 * them. A failed query reaches the provider as a missing map, and each step logs its own line. The
 * one value kept between calls is the physical memory size. Conversions clamp and arithmetic
 * saturates, so an extreme counter gives a limit value and not a wrapped one.
 */
#include "DevicePerfEvents/memoryPerfInfoProvider.h"

#include "Common/Logger.h"
#include "DevicePerfEvents/rounding.h"

namespace Pelmora {

namespace {

// A plain cast of a value above INT64_MAX would give a negative number, which Pages would later
// turn into 0. Clamping keeps it huge: 2^63 becomes 2^63 - 1.
int64_t Signed(uint64_t value) {
  return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

// Brings a figure from the signed map back to unsigned. A negative one becomes 0, since a cast of
// -1 would give 2^64 - 1.
uint64_t Pages(int64_t count) { return count > 0 ? static_cast<uint64_t>(count) : 0; }

// The builtin returns true when the result does not fit and leaves the wrapped value in product,
// which is then discarded: 2^63 times 2 gives UINT64_MAX, not 0.
uint64_t Product(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t Sum(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

// Leaves m_queries with its default initialisers, so the figures come from the system functions.
HostStatistics::HostStatistics() = default;

HostStatistics::HostStatistics(Queries queries) : m_queries(std::move(queries)) {}

// The queries run in a fixed order and the first failure ends the call, so one failed call logs
// one line here.
std::optional<VmStatisticsMap> HostStatistics::tryGetVMStatistics() {
  const std::optional<system::VMCounters> vm = m_queries.counters();
  if (!vm) {
    Logger::logError("Error: Could not fetch host_statistics info.");
    return std::nullopt;
  }
  const quelt::expected<system::SwapUsage, int> swap = m_queries.swapUsage();
  if (!swap) {
    Logger::logError("Error: sysctl error %d. Could not fetch Swap usage info.", swap.error());
    return std::nullopt;
  }
  // Stored only after a successful read: a failure leaves it empty, and the next call asks again.
  if (!m_totalRAM) {
    const quelt::expected<uint64_t, int> memory = m_queries.physicalMemory();
    if (!memory) {
      Logger::logError("Error: sysctl error %d. Could not fetch RAM info.", memory.error());
      return std::nullopt;
    }
    m_totalRAM = *memory;
  }
  using K = VmStatistics;
  // Units differ within the map: totalRAM, usedSwap, totalSwap and pageSize are in bytes, while
  // counts such as activeCount are in pages and must be multiplied by pageSize.
  return VmStatisticsMap{
      {K::totalRAM, Signed(*m_totalRAM)},
      {K::freeCount, vm->freeCount},
      {K::activeCount, vm->activeCount},
      {K::inactiveCount, vm->inactiveCount},
      {K::speculativeCount, vm->speculativeCount},
      {K::throttledCount, vm->throttledCount},
      {K::wiredCount, vm->wiredCount},
      {K::purgeableCount, vm->purgeableCount},
      {K::faults, vm->faults},
      {K::cowFaults, vm->cowFaults},
      {K::zeroFillCount, vm->zeroFillCount},
      {K::reactivations, vm->reactivations},
      {K::purges, vm->purges},
      {K::externalPageCount, vm->externalPageCount},
      {K::internalPageCount, vm->internalPageCount},
      {K::totalUnCompressedPagesInCompressor, vm->totalUnCompressedPagesInCompressor},
      {K::compressorPageCount, vm->compressorPageCount},
      {K::decompressions, vm->decompressions},
      {K::compressions, vm->compressions},
      {K::pageIns, vm->pageIns},
      {K::pageOuts, vm->pageOuts},
      {K::swapIns, vm->swapIns},
      {K::swapOuts, vm->swapOuts},
      {K::usedSwap, Signed(swap->used)},
      {K::totalSwap, Signed(swap->total)},
      {K::pageSize, static_cast<int64_t>(swap->pageSize)},
  };
}

MemoryPerfInfoProvider::MemoryPerfInfoProvider(std::shared_ptr<IHostStatistics> hostStatistics)
    : m_hostStatistics(std::move(hostStatistics)) {}

std::optional<MemoryPerfInfo> MemoryPerfInfoProvider::tryGetPerfInfo() {
  const std::optional<VmStatisticsMap> statistics = m_hostStatistics->tryGetVMStatistics();
  // Gives none both for a missing map and for a missing key, so the single check below covers
  // either failure. It refers to statistics, which must outlive it.
  auto figure = [&](const char* key) -> std::optional<int64_t> {
    if (!statistics) {
      return std::nullopt;
    }
    const auto found = statistics->find(key);
    return found != statistics->end() ? std::optional<int64_t>(found->second) : std::nullopt;
  };
  using K = VmStatistics;
  const std::optional<int64_t> total = figure(K::totalRAM);
  const std::optional<int64_t> active = figure(K::activeCount);
  const std::optional<int64_t> compressor = figure(K::compressorPageCount);
  const std::optional<int64_t> wired = figure(K::wiredCount);
  const std::optional<int64_t> external = figure(K::externalPageCount);
  const std::optional<int64_t> pageSize = figure(K::pageSize);
  // Tests presence, not value: a figure of 0 passes.
  if (!total || !active || !compressor || !wired || !external || !pageSize) {
    Logger::logError("Error: Could not fetch Memory perf info. %s",
                     "Parsing virtual memory attributes failed.");
    return std::nullopt;
  }
  const uint64_t page = Pages(*pageSize);
  // For example, 100000 active, 50000 compressor and 50000 wired pages of 16384 bytes give
  // 3276800000 bytes.
  const uint64_t inUse =
      Product(Sum(Sum(Pages(*active), Pages(*compressor)), Pages(*wired)), page);
  const uint64_t fileBacked = Product(Pages(*external), page);
  MemoryPerfInfo info;
  info.totalPhysical = Pages(*total);
  info.inUse = inUse;
  // A host that reports no memory gets shares of 0, not the quotients of a division by 0.
  const float physical = static_cast<float>(info.totalPhysical);
  if (physical > 0) {
    // Dividing as floats keeps the fraction that integer division would drop: 3276800000 of
    // 8589934592 bytes is 38.147, rounded to 38.15. The share is not capped at 100.
    info.usagePercent = roundToTwoDecimals(static_cast<float>(inUse) / physical * 100.0f);
    info.pageFileUsage = roundToTwoDecimals(static_cast<float>(fileBacked) / physical * 100.0f);
  }
  return info;
}

}  // namespace Pelmora
