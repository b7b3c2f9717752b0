/*
 * Adds up the tick counters of all processors into one sample. The sampler, either the host's or
 * one passed in, supplies the counters, sample sums them and tryGetCPU turns a failure into a log
 * line and an empty result.
 */
#include "DevicePerfEvents/cpuPerfInfoProvider.h"

#include "Common/Logger.h"

namespace Pelmora {

CPUPerfInfo CPUPerfInfo::make(int64_t userTime, int64_t niceTime, int64_t idleTime,
                              int64_t systemTime) {
  CPUPerfInfo sample;
  sample.userTime = userTime;
  sample.niceTime = niceTime;
  sample.idleTime = idleTime;
  sample.systemTime = systemTime;
  // The counters are added as integers and converted once, so the additions themselves lose no
  // precision.
  sample.totalTime = static_cast<double>(userTime + niceTime + systemTime + idleTime);
  return sample;
}

CPUPerfInfoProvider::CPUPerfInfoProvider() : m_sampler(system::processorTicks) {}

CPUPerfInfoProvider::CPUPerfInfoProvider(Sampler sampler) : m_sampler(std::move(sampler)) {}

quelt::expected<CPUPerfInfo, CPUPerfInfoProvider::HostInfoError> CPUPerfInfoProvider::sample() {
  const std::optional<std::vector<system::ProcessorTicks>> processors = m_sampler();
  // Only a missing value is a failure; an empty list would pass and give a sample of zeros.
  if (!processors) {
    return quelt::unexpected(HostInfoError{"The host gave no processor load information."});
  }
  int64_t user = 0;
  int64_t system = 0;
  int64_t idle = 0;
  int64_t nice = 0;
  for (const system::ProcessorTicks& processor : *processors) {
    user += processor.user;
    system += processor.system;
    idle += processor.idle;
    nice += processor.nice;
  }
  // The order here is user, nice, idle, system; all four are int64_t, so the compiler would not
  // notice a swap.
  return CPUPerfInfo::make(user, nice, idle, system);
}

std::optional<CPUPerfInfo> CPUPerfInfoProvider::tryGetCPU() {
  quelt::expected<CPUPerfInfo, HostInfoError> result = sample();
  if (!result) {
    // Logged here and not in sample, so a direct caller of sample gets the error without a log
    // line.
    Logger::logError("Error: Could not fetch CPU perf info.");
    return std::nullopt;
  }
  return *result;
}

}  // namespace Pelmora
