// One ping run: a fixed number of ICMP echo probes to one host, one after another.
//
// Rules:
//  1. States: NotInitialized (no socket: every run completes at once with `NotInitialized`),
//     Ready, Running (from `Perform` until the last probe's result or `Cancel`).
//  2. `Perform` starts a run and hands the completion exactly one result, later: the run's
//     statistics, or `Cancelled` when `Cancel` ends it. While a run is under way it answers
//     `InProgress` at once and the run is not disturbed.
//  3. A probe ends with its own echo reply, an ICMP error about it, a send or receive failure
//     or its timeout, whichever comes first; a late answer to an earlier probe or run, and
//     everything another program receives, count for nothing.
//  4. Reply and timeout handlers run on the shared executor and hold the task weakly; the
//     task's mutex is never held while a probe is sent or the completion is called.
//  5. `Cancel` must not be called from the task's own completion; it returns once no handler
//     of the task is running. Destroying the task closes its handlers (waiting for a running
//     one) and then its socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "log/logger.h"
#include "pingLib/pingTypes.h"
#include "utils/netAddr.h"

namespace telemetry {

struct PingLibDiag {
  // "telemetry::PingLib", created without sinks; the manager adds it to its logger group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

enum class PingTaskState : uint32_t {
  NotInitialized = 0,
  Ready = 1,
  Running = 2,
};

class PingTask {
 public:
  PingTask(uint32_t repeatCount, std::chrono::milliseconds timeout, std::vector<uint8_t> payload)
      : m_repeatCount(repeatCount), m_timeout(timeout), m_payload(std::move(payload)) {}
  PingTask(const PingTask&) = delete;
  PingTask& operator=(const PingTask&) = delete;
  virtual ~PingTask() = default;

  virtual void Perform(PingCallback completion) = 0;
  virtual void Cancel() = 0;

 protected:
  PingTaskState m_state = PingTaskState::NotInitialized;
  std::mutex m_mutex;
  const uint32_t m_repeatCount;
  const std::chrono::milliseconds m_timeout;
  const std::vector<uint8_t> m_payload;
  PingCallback m_completion;
  PingStatisticData m_statistics;
  // Also the sequence number of the next probe.
  uint32_t m_probesCompleted = 0;
};

class PingTaskFactory {
 public:
  static std::shared_ptr<PingTask> CreateInstance(const _NetIpv4Addr& target, uint32_t repeatCount,
                                                  std::chrono::milliseconds timeout,
                                                  std::vector<uint8_t> payload);
  static std::shared_ptr<PingTask> CreateInstance(const _NetIpv6Addr& target, uint32_t repeatCount,
                                                  std::chrono::milliseconds timeout,
                                                  std::vector<uint8_t> payload);
};

}  // namespace telemetry
