/*
 * Turns one reading of a process's counters into a ProcessResourceUsage value. make collects the
 * machine's facts and the reading, then from checks them and does the arithmetic without querying
 * the system, so its result depends on its arguments alone. The time base is the one thing kept
 * between calls.
 */
#include "ResourceConsumerEvents/processResourceUsage.h"

#include <unistd.h>

#include "Common/Logger.h"

namespace Pelmora {

namespace {

const std::optional<system::Timebase>& TimebaseInfo() {
  // A function-local static is initialized once, even with several threads calling. An empty
  // result is kept as well, so a failed query is not repeated.
  static const std::optional<system::Timebase> timebase = system::cpuTimebase();
  return timebase;
}

}  // namespace

ProcessResourceUsage::ProcessResourceUsage(uint64_t cpuTime, uint64_t memoryUsedBytes,
                                           uint64_t diskReadBytes, uint64_t diskWriteBytes)
    : m_cpuTime(cpuTime),
      m_memoryUsedBytes(memoryUsedBytes),
      m_diskReadBytes(diskReadBytes),
      m_diskWriteBytes(diskWriteBytes) {}

std::optional<ProcessResourceUsage> ProcessResourceUsage::make(int32_t pid) {
  Facts facts;
  facts.timebase = TimebaseInfo();
  if (!facts.timebase) {
    // The 0 is never looked at: from rejects the missing time base before it examines the reading.
    return from(pid, quelt::unexpected(0), facts);
  }
  const quelt::expected<system::ResourceUsage, int> reading = system::resourceUsage(pid);
  facts.callerIsRoot = ::geteuid() == 0;
  if (reading) {
    facts.activeProcessors = system::activeProcessorCount();
  }
  return from(pid, reading, facts);
}

std::optional<ProcessResourceUsage> ProcessResourceUsage::from(
    int32_t pid, const quelt::expected<system::ResourceUsage, int>& reading, const Facts& facts) {
  if (!facts.timebase || facts.timebase->denominator == 0) {
    Logger::logError("Invalid timebaseInfo. Could not create resource usage for pid: %d", pid);
    return std::nullopt;
  }
  if (!reading) {
    if (facts.callerIsRoot) {
      Logger::logError("Could not get resource usage for pid: %d", pid);
    }
    return std::nullopt;
  }
  if (facts.activeProcessors == 0) {
    Logger::logError("Invalid processor count. Could not get resource usage for pid: %d", pid);
    return std::nullopt;
  }
  // Multiplying first keeps precision: 600 + 400 ticks at 125/3 on 4 processors give 125000, then
  // 41666, then 10416. The checks above keep both divisors from being zero.
  const uint64_t cpuTime = (reading->userTime + reading->systemTime) *
                           facts.timebase->numerator / facts.timebase->denominator /
                           facts.activeProcessors;
  return ProcessResourceUsage(cpuTime, reading->physicalFootprint, reading->diskBytesRead,
                              reading->diskBytesWritten);
}

std::optional<ProcessNetworkUsage> ProcessNetworkUsage::make(int32_t) { return std::nullopt; }

}  // namespace Pelmora
