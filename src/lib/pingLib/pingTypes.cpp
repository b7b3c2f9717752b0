#include "pingLib/pingTypes.h"

namespace telemetry {

void PingStatisticData::CalculateMetrics() {
  int64_t sum = 0;
  size_t successes = 0;
  size_t failures = 0;
  std::optional<PingDuration> shortest;
  std::optional<PingDuration> longest;
  for (const PingProbeResult& result : m_results) {
    if (!result) {
      ++failures;
      continue;
    }
    const PingDuration roundTrip = *result;
    sum += roundTrip.count();
    ++successes;
    if (!shortest || roundTrip < *shortest) {
      shortest = roundTrip;
    }
    if (!longest || roundTrip > *longest) {
      longest = roundTrip;
    }
  }
  m_packetLoss.reset();
  if (!m_results.empty()) {
    m_packetLoss = static_cast<double>(failures) / static_cast<double>(m_results.size()) * 100.0;
  }
  m_min = shortest;
  m_max = longest;
  m_avg.reset();
  if (successes > 0) {
    m_avg = PingDuration(sum / static_cast<int64_t>(successes));
  }
}

}  // namespace telemetry
