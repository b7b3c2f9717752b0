// A first-in first-out queue whose items one handler consumes, one at a time
// and in order, on a task executor.
//
// A producer that must not wait (a tracker raising an event under a
// forwarder's lock, a configuration callback) adds an item and returns at
// once; the handler runs later on the executor.
//
// Rules:
//  1. AddTask may be called from any thread, also from inside the handler: the
//     lock is never held while the handler runs. An item added meanwhile is
//     handled by the running pass after the current batch.
//  2. The handler runs on an executor thread, never concurrently with itself,
//     in the order the items were added, each item once, by value (a copy).
//  3. The handler should not throw. If it does, the exception is caught for
//     that item and logged to "telemetry::TaskQueue", and the queue goes on
//     with the next item.
//  4. Drain is final: it refuses further items (dropped at once, without a
//     message) and waits until every item queued before it has been handled.
//     It must not be called from inside the handler, nor while holding a lock
//     that the handler takes.
//  5. WaitIdle waits until every item queued before it has been handled, like Drain, but
//     the queue goes on taking items. The same limits as for Drain apply.
//  6. The destructor waits for a pass already submitted to finish; afterwards
//     the handler is never called. Items still queued are destroyed without
//     being handled. It must not run inside the handler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "log/logger.h"
#include "task/taskExecutor.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

// The logger of every task queue.
struct TaskQueueLog {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

template <class T>
class TaskQueue {
 public:
  // An empty executor means the shared one (TlmTask::GetExecutor).
  TaskQueue(std::function<void(T)> handler,
            std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr)
      : m_handler(std::move(handler)),
        m_executor(executor ? std::move(executor) : TlmTask::GetExecutor()) {
    m_workTask = quelt::task::CreateWorkTask(m_executor, [this] { ProcessQueue(); });
  }

  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  virtual ~TaskQueue() {
    // Closed first: the work task's function refers to this queue.
    m_workTask = {};
  }

  void AddTask(T item) {
    std::lock_guard lock(m_lock);
    if (m_draining) {
      return;
    }
    m_queue.push_back(std::move(item));
    // A pass under way picks the item up itself.
    if (m_processing == 0) {
      m_workTask.Submit();
    }
  }

  void Drain() {
    {
      std::unique_lock lock(m_lock);
      m_draining = 1;
      m_idle.wait(lock, [this] { return m_processing == 0 && m_queue.empty(); });
    }
    // No stray pass may still be pending when Drain returns.
    m_workTask.Sync();
  }

  void WaitIdle() {
    {
      std::unique_lock lock(m_lock);
      ++m_waiters;
      m_idle.wait(lock, [this] { return m_processing == 0 && m_queue.empty(); });
      --m_waiters;
    }
    m_workTask.Sync();
  }

  // The body of the work task; owners do not call it.
  void ProcessQueue() {
    std::unique_lock lock(m_lock);
    if (m_processing == 1) {
      return;  // another pass owns the queue
    }
    m_processing = 1;
    while (!m_queue.empty()) {
      std::list<T> batch;
      batch.swap(m_queue);
      lock.unlock();
      for (const T& item : batch) {
        Handle(item);
      }
      batch.clear();
      lock.lock();
    }
    m_processing = 0;
    if (m_draining || m_waiters != 0) {
      m_idle.notify_all();
    }
  }

 private:
  void Handle(const T& item) noexcept {
    try {
      m_handler(item);
    } catch (const std::exception& error) {
      QUELT_LOG_ERROR(TaskQueueLog::s_logger, "TaskQueue handler threw {}: {}",
                      typeid(error).name(), error.what());
    } catch (...) {
      QUELT_LOG_ERROR(TaskQueueLog::s_logger, "TaskQueue handler threw an unknown exception");
    }
  }

  std::mutex m_lock;
  std::uint8_t m_draining = 0;
  int m_waiters = 0;  // callers in WaitIdle
  std::condition_variable m_idle;
  std::uint32_t m_processing = 0;
  std::list<T> m_queue;
  std::function<void(T)> m_handler;
  quelt::task::WorkTask<void()> m_workTask;
  std::shared_ptr<quelt::task::TaskExecutor> m_executor;
};

}  // namespace telemetry
