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
//     that item (or batch) and logged to "telemetry::TaskQueue", and the queue
//     goes on with the next one.
//  4. Drain is final: it refuses further items (dropped at once, without a
//     message) and waits until every item queued before it has been handled.
//     It must not be called from inside the handler, nor while holding a lock
//     that the handler takes.
//  5. WaitIdle waits until every item queued before it has been handled, like Drain, but
//     the queue goes on taking items. The same limits as for Drain apply.
//  6. The destructor waits for a pass already submitted to finish; afterwards
//     the handler is never called. Items still queued are destroyed without
//     being handled. It must not run inside the handler.
//  7. A queue made with `TaskQueueOptions` may be bounded: an item that would
//     take the queue past `maxItems` waiting items or `maxBytes` waiting bytes
//     (as its `sizeOf` counts them) is dropped and counted, and AddTask returns
//     false. Items a pass has taken no longer count. A run of drops is one
//     overflow episode: it ends once a pass has left the queue at most half
//     full (or at a drain), and `onOverflow` is then called once, with the
//     number of items the episode dropped, on the thread of the pass (or of
//     Drain), without the lock. `GetDroppedCount` gives all drops so far.
//  8. A batch handler takes up to `maxBatch` items (0: all that wait) per call,
//     in order, in a vector it may consume; an empty batch never comes. With a
//     `linger`, items that come to an empty queue wait for more before a pass
//     takes them, until `linger` after the first of them came. The wait holds
//     no thread: a timer (on the shared executor, in real time, whatever the
//     handler's executor) submits the pass when it is over. It ends at once
//     when `maxBatch` items wait, when the queue is more than half full (rule
//     7: the bound drops nothing because items were gathering), and when a
//     drain or a WaitIdle begins.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "task/taskExecutor.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

// The logger of every task queue.
struct TaskQueueLog {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

// Bounds and hand-over of a queue (rules 7 and 8). Zero means no bound.
struct TaskQueueOptions {
  size_t maxItems = 0;
  size_t maxBytes = 0;
  size_t maxBatch = 0;
  std::chrono::microseconds linger{0};
};

template <class T>
class TaskQueue {
 public:
  using Handler = std::function<void(T)>;
  using BatchHandler = std::function<void(std::vector<T>&)>;
  using SizeOf = std::function<size_t(const T&)>;
  using OverflowHandler = std::function<void(uint64_t dropped)>;

  // An empty executor means the shared one (TlmTask::GetExecutor).
  TaskQueue(Handler handler, std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr)
      : TaskQueue(std::move(handler), nullptr, std::move(executor), {}, nullptr, nullptr) {}

  // A bounded queue whose handler takes batches; `sizeOf` is needed only with `maxBytes`.
  TaskQueue(BatchHandler handler, std::shared_ptr<quelt::task::TaskExecutor> executor,
            TaskQueueOptions options, SizeOf sizeOf = nullptr, OverflowHandler onOverflow = nullptr)
      : TaskQueue(nullptr, std::move(handler), std::move(executor), options, std::move(sizeOf),
                  std::move(onOverflow)) {}

  // A bounded queue whose handler takes one item at a time.
  TaskQueue(Handler handler, std::shared_ptr<quelt::task::TaskExecutor> executor,
            TaskQueueOptions options, SizeOf sizeOf = nullptr, OverflowHandler onOverflow = nullptr)
      : TaskQueue(std::move(handler), nullptr, std::move(executor), options, std::move(sizeOf),
                  std::move(onOverflow)) {}

  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  virtual ~TaskQueue() {
    {
      // No pass arms the timer any more: its handle is closed below.
      std::lock_guard lock(m_lock);
      m_closing = true;
    }
    m_lingerTimer = {};
    // Closed next: the work task's function refers to this queue.
    m_workTask = {};
  }

  // False when the item was dropped: the queue drains, or it is full (rule 7).
  bool AddTask(T item) {
    const size_t bytes = (m_options.maxBytes != 0 && m_sizeOf) ? m_sizeOf(item) : 0;
    std::lock_guard lock(m_lock);
    if (m_draining) {
      return false;
    }
    if ((m_options.maxItems != 0 && m_queue.size() >= m_options.maxItems) ||
        (m_options.maxBytes != 0 && m_queuedBytes + bytes > m_options.maxBytes)) {
      ++m_droppedPending;
      m_droppedTotal.fetch_add(1, std::memory_order_relaxed);
      return false;  // the item is destroyed outside the lock
    }
    if (m_options.linger.count() > 0 && m_queue.empty()) {
      m_firstAdded = std::chrono::steady_clock::now();
    }
    m_queue.push_back(Entry{std::move(item), bytes});
    m_queuedBytes += bytes;
    // A pass under way picks the item up itself; a gathering batch waits for its timer unless
    // this item ends the wait (rule 8).
    if (m_processing == 0 && (!m_lingerArmed || LingerCutShort())) {
      SubmitPass();
    }
    return true;
  }

  void Drain() {
    uint64_t dropped = 0;
    {
      std::unique_lock lock(m_lock);
      m_draining = 1;
      if (m_lingerArmed) {
        SubmitPass();
      }
      m_idle.wait(lock, [this] { return m_processing == 0 && m_queue.empty(); });
      dropped = std::exchange(m_droppedPending, 0);
    }
    // No stray pass may still be pending when Drain returns. Nothing arms the timer again.
    m_workTask.Sync();
    m_lingerTimer.Stop();
    ReportOverflow(dropped);
  }

  // Items dropped because the queue was full, since it was made.
  uint64_t GetDroppedCount() const { return m_droppedTotal.load(std::memory_order_relaxed); }

  void WaitIdle() {
    {
      std::unique_lock lock(m_lock);
      ++m_waiters;
      if (m_lingerArmed) {
        SubmitPass();
      }
      m_idle.wait(lock, [this] { return m_processing == 0 && m_queue.empty(); });
      --m_waiters;
    }
    m_workTask.Sync();
  }

  // The body of the work task; owners do not call it.
  void ProcessQueue() {
    std::unique_lock lock(m_lock);
    m_submitted = false;
    if (m_processing == 1) {
      return;  // another pass owns the queue
    }
    m_processing = 1;
    while (!m_queue.empty()) {
      if (Lingers()) {
        const auto now = std::chrono::steady_clock::now();
        const auto until = m_firstAdded + m_options.linger;
        if (now < until) {
          // The items wait without a thread; the timer's pass (or an item, a drain or a
          // WaitIdle that ends the wait) takes them.
          m_lingerArmed = true;
          m_lingerTimer.Start(
              std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count(), 0);
          break;
        }
      }
      m_lingerArmed = false;
      std::deque<Entry> batch;
      if (m_options.maxBatch == 0 || m_queue.size() <= m_options.maxBatch) {
        batch.swap(m_queue);
        m_queuedBytes = 0;
      } else {
        for (size_t i = 0; i < m_options.maxBatch; ++i) {
          m_queuedBytes -= m_queue.front().bytes;
          batch.push_back(std::move(m_queue.front()));
          m_queue.pop_front();
        }
        // What stays has waited already.
        m_firstAdded = kNotLingering;
      }
      uint64_t dropped = 0;
      if (m_droppedPending != 0 && AtMostHalfFull()) {
        dropped = std::exchange(m_droppedPending, 0);
      }
      lock.unlock();
      ReportOverflow(dropped);
      if (m_batchHandler) {
        std::vector<T> items;
        items.reserve(batch.size());
        for (Entry& entry : batch) {
          items.push_back(std::move(entry.item));
        }
        batch.clear();
        HandleBatch(items);
      } else {
        for (const Entry& entry : batch) {
          Handle(entry.item);
        }
        batch.clear();
      }
      lock.lock();
    }
    m_processing = 0;
    if (m_draining || m_waiters != 0) {
      m_idle.notify_all();
    }
  }

 private:
  TaskQueue(Handler handler, BatchHandler batchHandler,
            std::shared_ptr<quelt::task::TaskExecutor> executor, TaskQueueOptions options,
            SizeOf sizeOf, OverflowHandler onOverflow)
      : m_handler(std::move(handler)),
        m_batchHandler(std::move(batchHandler)),
        m_options(options),
        m_sizeOf(std::move(sizeOf)),
        m_onOverflow(std::move(onOverflow)),
        m_executor(executor ? std::move(executor) : TlmTask::GetExecutor()) {
    m_workTask = quelt::task::CreateWorkTask(m_executor, [this] { ProcessQueue(); });
    if (m_options.linger.count() > 0) {
      // The linger is a bound in real time: its timer is the shared executor's, which follows
      // the real clock also when the handler's executor has timers of its own (a test's).
      m_lingerTimer = quelt::task::TimerTask(TlmTask::GetExecutor()->CreateTimerTaskContext([this] {
        std::lock_guard lock(m_lock);
        if (m_lingerArmed) {
          SubmitPass();
        }
      }));
    }
  }

  struct Entry {
    T item;
    size_t bytes;
  };

  // All below with the lock held.
  bool AtMostHalfFull() const {
    return (m_options.maxItems == 0 || m_queue.size() <= m_options.maxItems / 2) &&
           (m_options.maxBytes == 0 || m_queuedBytes <= m_options.maxBytes / 2);
  }

  // What ends a gathering batch's wait at once (rule 8).
  bool LingerCutShort() const {
    return (m_options.maxBatch != 0 && m_queue.size() >= m_options.maxBatch) || !AtMostHalfFull();
  }

  // Whether the items that wait are a batch still gathering (rule 8).
  bool Lingers() const {
    return m_options.linger.count() > 0 && m_firstAdded != kNotLingering && !m_draining &&
           m_waiters == 0 && !m_closing && !LingerCutShort();
  }

  // One pass on the executor, unless one is submitted already and has not begun.
  void SubmitPass() {
    if (!m_submitted) {
      m_submitted = true;
      m_workTask.Submit();
    }
  }

  void ReportOverflow(uint64_t dropped) noexcept {
    if (dropped == 0 || !m_onOverflow) {
      return;
    }
    try {
      m_onOverflow(dropped);
    } catch (...) {
      QUELT_LOG_ERROR(TaskQueueLog::s_logger, "TaskQueue overflow handler threw");
    }
  }

  void HandleBatch(std::vector<T>& items) noexcept {
    try {
      m_batchHandler(items);
    } catch (const std::exception& error) {
      QUELT_LOG_ERROR(TaskQueueLog::s_logger, "TaskQueue handler threw {}: {}",
                      typeid(error).name(), error.what());
    } catch (...) {
      QUELT_LOG_ERROR(TaskQueueLog::s_logger, "TaskQueue handler threw an unknown exception");
    }
  }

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
  static constexpr std::chrono::steady_clock::time_point kNotLingering{};

  std::deque<Entry> m_queue;
  size_t m_queuedBytes = 0;
  std::chrono::steady_clock::time_point m_firstAdded;  // of the first item in an empty queue
  bool m_lingerArmed = false;     // the waiting items are gathering, the timer armed (rule 8)
  bool m_submitted = false;       // a pass is submitted and has not begun
  bool m_closing = false;         // the destructor runs
  uint64_t m_droppedPending = 0;  // of the episode under way, not yet reported
  std::atomic<uint64_t> m_droppedTotal{0};
  Handler m_handler;
  BatchHandler m_batchHandler;
  const TaskQueueOptions m_options;
  SizeOf m_sizeOf;
  OverflowHandler m_onOverflow;
  quelt::task::WorkTask<void()> m_workTask;
  quelt::task::TimerTask m_lingerTimer;
  std::shared_ptr<quelt::task::TaskExecutor> m_executor;
};

}  // namespace telemetry
