// The CPU performance provider: one sample of the processors' cumulative tick counters each
// time it is asked. Turning two samples into shares is the aggregator's work
// (devicePerfEvents.h), which keeps the previous sample.
//
// Contract:
//  1. tryGetCPU sums each state's ticks over all processors (user, nice, idle, system); the
//     sample's totalTime is the sum of the four, made a floating-point number.
//  2. A host that gives no counters fails the sample: "Error: Could not fetch CPU perf info." is
//     logged once and nothing is returned.
//  3. No state between calls; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Common/systemQueries.h"
#include "base/expected.h"

namespace Pelmora {

struct CPUPerfInfo {
  int64_t userTime = 0;
  int64_t niceTime = 0;
  int64_t idleTime = 0;
  int64_t systemTime = 0;
  double totalTime = 0;

  // A sample of the four counters; totalTime is their sum.
  static CPUPerfInfo make(int64_t userTime, int64_t niceTime, int64_t idleTime,
                          int64_t systemTime);
};

class ICPUPerfInfoProvider {
 public:
  virtual ~ICPUPerfInfoProvider() = default;
  virtual std::optional<CPUPerfInfo> tryGetCPU() = 0;
};

class CPUPerfInfoProvider : public ICPUPerfInfoProvider {
 public:
  struct HostInfoError {
    std::string text;  // the one case, CPUInfoError
  };
  using Sampler = std::function<std::optional<std::vector<system::ProcessorTicks>>()>;

  // Samples the host (system::processorTicks).
  CPUPerfInfoProvider();
  explicit CPUPerfInfoProvider(Sampler sampler);

  std::optional<CPUPerfInfo> tryGetCPU() override;
  quelt::expected<CPUPerfInfo, HostInfoError> sample();

 private:
  Sampler m_sampler;
};

}  // namespace Pelmora
