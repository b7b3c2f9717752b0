// The values a ping run produces: the error codes, one probe's result and the run's statistics.
//
// Contract: plain values, safe to copy between threads. `CalculateMetrics` derives the summary
// fields from `m_results`: packet loss = failures / probes * 100 (unset without probes); the
// minimum and maximum of the successful round trips and their integer mean (unset without a
// success).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/expected.h"
#include "utils/netAddr.h"

namespace telemetry {

enum class PingTaskErrorCode : uint32_t {
  Cancelled = 1,
  InProgress = 2,
  NotInitialized = 3,
  ReplyTimeout = 4,
  DestinationUnreachable = 5,
  OtherFailure = 6,
  TimeExceeded = 7,
  Redirect = 8,
  ParameterProblem = 9,
  SendFailed = 10,
  ReceiveFailed = 11,
  // Inside a task only: the datagram belongs to someone else.
  NotOurReply = 12,
};

using PingDuration = std::chrono::duration<int64_t, std::milli>;
using PingProbeResult = quelt::expected<PingDuration, PingTaskErrorCode>;

struct PingStatisticData {
  std::optional<_NetIpv4Addr> m_sourceIpv4;
  std::optional<_NetIpv6Addr> m_sourceIpv6;
  std::optional<PingDuration> m_min;
  std::optional<PingDuration> m_max;
  std::optional<PingDuration> m_avg;
  std::optional<double> m_packetLoss;
  std::vector<PingProbeResult> m_results;

  void CalculateMetrics();
};

using PingResult = quelt::expected<PingStatisticData, PingTaskErrorCode>;
using PingCallback = std::function<void(PingResult)>;

}  // namespace telemetry

template <>
struct fmt::formatter<telemetry::PingTaskErrorCode> : fmt::formatter<uint32_t> {
  template <typename FormatContext>
  auto format(telemetry::PingTaskErrorCode code, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<uint32_t>::format(static_cast<uint32_t>(code), ctx);
  }
};
