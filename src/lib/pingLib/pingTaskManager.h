// The ping task manager: one ping task per request, kept until its result is handed over.
//
// Rules:
//  1. `PerformPingIpv4` and `PerformPingIpv6` start one run of the manager's repeat count and
//     timeout with a 32-byte zero payload. The callback is called exactly once, always later
//     and never on the caller's thread: as an item of the manager's completion work task on the
//     shared executor, after which the task leaves the table. An error of the start itself
//     (no socket: `NotInitialized`) arrives the same way.
//  2. `CancelAll` empties the table under its mutex, then cancels the tasks outside it; each
//     cancelled run reports `Cancelled` to its callback. Any thread but a callback of a task.
//  3. Task identifiers count from 0 in the order of `PerformTask`.
//  4. The manager lives in a shared pointer. Destroying it closes the completion work task,
//     waiting for a running item (unless it runs inside one); results of runs that end
//     afterwards are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "log/loggerGroup.h"
#include "pingLib/pingTask.h"
#include "pingLib/pingTypes.h"
#include "task/taskExecutor.h"
#include "utils/netAddr.h"

namespace telemetry {

class PingTaskManager : public std::enable_shared_from_this<PingTaskManager> {
 public:
  PingTaskManager(std::shared_ptr<quelt::log::LoggerGroup> loggers, uint32_t repeatCount,
                  std::chrono::milliseconds timeout);
  PingTaskManager(const PingTaskManager&) = delete;
  PingTaskManager& operator=(const PingTaskManager&) = delete;
  virtual ~PingTaskManager();

  virtual void PerformPingIpv4(const _NetIpv4Addr& target, PingCallback callback);
  virtual void PerformPingIpv6(const _NetIpv6Addr& target, PingCallback callback);
  void CancelAll();

  void PerformTask(const std::shared_ptr<PingTask>& task, PingCallback callback);
  uint64_t AddPingTask(const std::shared_ptr<PingTask>& task);
  void RemovePingTask(uint64_t id);
  size_t GetTaskCount() const;

 private:
  using Completion = quelt::task::WorkTask<void(std::weak_ptr<PingTaskManager>, PingCallback,
                                                PingResult, uint64_t)>;

  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
  std::unordered_map<uint64_t, std::shared_ptr<PingTask>> m_tasks;
  mutable std::mutex m_mutex;
  uint64_t m_nextId = 0;
  const uint32_t m_repeatCount;
  const std::chrono::milliseconds m_timeout;
  Completion m_completion;
};

}  // namespace telemetry
