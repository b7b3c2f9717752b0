#include "pingLib/pingTaskManager.h"

#include <vector>

#include "tlmTask/tlmTask.h"

namespace telemetry {

namespace {

constexpr size_t kPayloadSize = 32;

}  // namespace

PingTaskManager::PingTaskManager(std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                 uint32_t repeatCount, std::chrono::milliseconds timeout)
    : m_loggers(std::move(loggers)), m_repeatCount(repeatCount), m_timeout(timeout) {
  if (m_loggers) {
    m_loggers->AddLogger(PingLibDiag::s_logger);
  }
  m_completion = quelt::task::CreateWorkTask<void(std::weak_ptr<PingTaskManager>, PingCallback,
                                                  PingResult, uint64_t)>(
      TlmTask::GetExecutor(), [](std::weak_ptr<PingTaskManager> weak, PingCallback callback,
                                 PingResult result, uint64_t id) {
        if (callback) {
          callback(std::move(result));
        }
        if (auto self = weak.lock()) {
          self->RemovePingTask(id);
        }
      });
}

PingTaskManager::~PingTaskManager() {
  m_completion = Completion();
  if (m_loggers) {
    m_loggers->RemoveLogger(PingLibDiag::s_logger);
  }
}

void PingTaskManager::PerformPingIpv4(const _NetIpv4Addr& target, PingCallback callback) {
  QUELT_LOG_TRACE(PingLibDiag::s_logger, "PingTaskManager start to perform ping Ipv4");
  PerformTask(PingTaskFactory::CreateInstance(target, m_repeatCount, m_timeout,
                                              std::vector<uint8_t>(kPayloadSize, 0)),
              std::move(callback));
}

void PingTaskManager::PerformPingIpv6(const _NetIpv6Addr& target, PingCallback callback) {
  QUELT_LOG_TRACE(PingLibDiag::s_logger, "PingTaskManager start to perform ping Ipv6");
  PerformTask(PingTaskFactory::CreateInstance(target, m_repeatCount, m_timeout,
                                              std::vector<uint8_t>(kPayloadSize, 0)),
              std::move(callback));
}

void PingTaskManager::PerformTask(const std::shared_ptr<PingTask>& task, PingCallback callback) {
  const uint64_t id = AddPingTask(task);
  QUELT_LOG_TRACE(PingLibDiag::s_logger, "PingTaskManager added ping task {}.", id);
  std::weak_ptr<PingTaskManager> weak = weak_from_this();
  // The completion may run on this thread (an immediate error) or on a handler's; either way it
  // only queues the result.
  task->Perform([weak, id, callback = std::move(callback)](PingResult result) mutable {
    if (auto self = weak.lock()) {
      self->m_completion.Submit(weak, std::move(callback), std::move(result), id);
    }
  });
}

uint64_t PingTaskManager::AddPingTask(const std::shared_ptr<PingTask>& task) {
  std::lock_guard lock(m_mutex);
  const uint64_t id = m_nextId++;
  m_tasks[id] = task;
  return id;
}

void PingTaskManager::RemovePingTask(uint64_t id) {
  std::shared_ptr<PingTask> removed;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_tasks.find(id);
    if (it == m_tasks.end()) {
      return;
    }
    removed = std::move(it->second);
    m_tasks.erase(it);
  }
  QUELT_LOG_TRACE(PingLibDiag::s_logger, "PingTaskManager removed ping task {}.", id);
  // The task (and its socket) goes here, outside the mutex.
}

size_t PingTaskManager::GetTaskCount() const {
  std::lock_guard lock(m_mutex);
  return m_tasks.size();
}

void PingTaskManager::CancelAll() {
  QUELT_LOG_TRACE(PingLibDiag::s_logger, "PingTaskManager cancel all tasks.");
  std::unordered_map<uint64_t, std::shared_ptr<PingTask>> tasks;
  {
    std::lock_guard lock(m_mutex);
    tasks.swap(m_tasks);
  }
  for (auto& [id, task] : tasks) {
    task->Cancel();
  }
}

}  // namespace telemetry
