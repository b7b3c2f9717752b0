// What a running process has used of the machine since it started (ProcessResourceUsage), and
// its network transfer (ProcessNetworkUsage, which this system does not measure). Read afresh
// each time one is made.
//
// Contract:
//  1. cpuTime is the process's user plus system CPU time in nanoseconds divided by the number
//     of active processors, in unsigned 64-bit arithmetic, each division truncating, in this
//     order: (user + system) × numerator ÷ denominator ÷ processors. A difference of cpuTime
//     over a wall-clock interval, divided by that interval, is the process's share of the whole
//     machine (one busy processor of four for 10 seconds adds 2.5 seconds).
//  2. make(pid) fails, with none, when:
//       the time base is unknown:  "Invalid timebaseInfo. Could not create resource usage for
//                                   pid: %d"
//       the reading fails:         "Could not get resource usage for pid: %d", only when the
//                                   caller is root; a caller that is not gets none for other
//                                   users' processes without a line
//       no processor is active:    "Invalid processor count. Could not get resource usage for
//                                   pid: %d"
//     every line at error level.
//  3. The time base is read once per process lifetime; everything else at every make.
//  4. gpuPercent is always 0; ProcessNetworkUsage::make always gives none.
//  5. Any thread; plain values.
#pragma once

#include <cstdint>
#include <optional>

#include "Common/systemQueries.h"
#include "base/expected.h"

namespace Pelmora {

class IProcessResourceUsage {
 public:
  virtual ~IProcessResourceUsage() = default;

  virtual uint64_t cpuTime() const = 0;
  virtual uint64_t memoryUsedBytes() const = 0;
  virtual uint64_t diskReadBytes() const = 0;
  virtual uint64_t diskWriteBytes() const = 0;
  virtual float gpuPercent() const = 0;
};

class ProcessResourceUsage final : public IProcessResourceUsage {
 public:
  static std::optional<ProcessResourceUsage> make(int32_t pid);

  // The machine's facts that make reads; from() turns one reading into a value with them.
  struct Facts {
    std::optional<system::Timebase> timebase;
    uint32_t activeProcessors = 0;
    bool callerIsRoot = false;
  };
  static std::optional<ProcessResourceUsage> from(
      int32_t pid, const quelt::expected<system::ResourceUsage, int>& reading,
      const Facts& facts);

  ProcessResourceUsage(uint64_t cpuTime, uint64_t memoryUsedBytes, uint64_t diskReadBytes,
                       uint64_t diskWriteBytes);

  uint64_t cpuTime() const override { return m_cpuTime; }
  uint64_t memoryUsedBytes() const override { return m_memoryUsedBytes; }
  uint64_t diskReadBytes() const override { return m_diskReadBytes; }
  uint64_t diskWriteBytes() const override { return m_diskWriteBytes; }
  float gpuPercent() const override { return 0; }

 private:
  uint64_t m_cpuTime;
  uint64_t m_memoryUsedBytes;
  uint64_t m_diskReadBytes;
  uint64_t m_diskWriteBytes;
};

class IProcessNetworkUsage {
 public:
  virtual ~IProcessNetworkUsage() = default;

  virtual uint64_t bytesUsed() const = 0;
};

class ProcessNetworkUsage final : public IProcessNetworkUsage {
 public:
  // Per-process network transfer is not measured: always none.
  static std::optional<ProcessNetworkUsage> make(int32_t pid);

  uint64_t bytesUsed() const override { return m_bytesUsed; }

 private:
  uint64_t m_bytesUsed = 0;
};

}  // namespace Pelmora
