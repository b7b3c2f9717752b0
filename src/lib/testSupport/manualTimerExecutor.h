// A task executor whose timers follow a clock that the test moves (header only; link
// quelt_task). Timers due at once fire by themselves, as on a real executor; a timer with a
// delay waits until Advance moves the clock past its due time. Every fire runs on one private
// serial queue, so a timer's callback never runs concurrently with itself or another timer's.
// Work and wait tasks go to a real executor on a private concurrent queue.
//
// Rules:
//  1. StartTimerTask replaces the timer's schedule: a fire still queued from the old one is
//     dropped. Intervals (repeating timers) are kept: after a fire the next is due one interval
//     later.
//  2. Advance and Settle must not be called from a timer callback; closing a timer from its
//     own callback does not wait.
//  3. Destroy every object that uses the executor before the executor.
#pragma once

#include <dispatch/dispatch.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "task/taskExecutor.h"

namespace telemetry::testing {

class ManualTimerExecutor final : public quelt::task::TaskExecutor {
 public:
  ManualTimerExecutor()
      : m_fireQueue(dispatch_queue_create("test.manualTimers", DISPATCH_QUEUE_SERIAL)),
        m_inner(quelt::task::CreateGrandCentralDispatchExecutor(
            dispatch_queue_create("test.manualWork", DISPATCH_QUEUE_CONCURRENT))) {}

  ~ManualTimerExecutor() override {
    {
      std::lock_guard lock(m_mutex);
      for (const auto& timer : m_timers) {
        timer->closed = true;
      }
    }
    dispatch_sync(m_fireQueue, [] {});
    dispatch_release(m_fireQueue);
  }

  // The clock: nanoseconds since the executor was made.
  int64_t Now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
  }
  // The earliest due time of an armed timer that waits for the clock.
  std::optional<int64_t> NextDue() const {
    std::lock_guard lock(m_mutex);
    std::optional<int64_t> next;
    for (const auto& timer : m_timers) {
      if (!timer->closed && timer->due && (!next || *timer->due < *next)) {
        next = timer->due;
      }
    }
    return next;
  }
  // Moves the clock to `time`, firing every timer that comes due on the way, in due order,
  // each fire complete before the next.
  void Advance(int64_t time) {
    while (true) {
      std::shared_ptr<Timer> timer;
      uint64_t generation = 0;
      {
        std::lock_guard lock(m_mutex);
        for (const auto& candidate : m_timers) {
          if (!candidate->closed && candidate->due && *candidate->due <= time &&
              (!timer || *candidate->due < *timer->due)) {
            timer = candidate;
          }
        }
        if (!timer) {
          m_now = std::max(m_now, time);
          return;
        }
        m_now = *timer->due;
        timer->due = timer->interval > 0 ? std::optional<int64_t>(m_now + timer->interval)
                                         : std::nullopt;
        generation = timer->generation;
      }
      dispatch_sync(m_fireQueue, [this, timer, generation] { Fire(timer, generation); });
    }
  }
  // Waits until the fires due at once have run.
  void Settle() { dispatch_sync(m_fireQueue, [] {}); }

  std::shared_ptr<quelt::task::TimerTaskContext> CreateTimerTaskContext(
      std::function<void()> callback) override {
    auto timer = std::make_shared<Timer>(this, std::move(callback));
    std::lock_guard lock(m_mutex);
    m_timers.push_back(timer);
    return timer;
  }
  void StartTimerTask(quelt::task::TimerTaskContext& context, int64_t delay,
                      int64_t interval) override {
    std::shared_ptr<Timer> timer = Find(context);
    if (!timer) {
      return;
    }
    uint64_t generation = 0;
    {
      std::lock_guard lock(m_mutex);
      generation = ++timer->generation;
      timer->interval = interval;
      timer->due = delay > 0 ? std::optional<int64_t>(m_now + delay) : std::nullopt;
      if (delay <= 0 && interval > 0) {
        timer->due = m_now + interval;
      }
    }
    if (delay <= 0) {
      dispatch_async(m_fireQueue, [this, timer, generation] { Fire(timer, generation); });
    }
  }
  // A wall-clock time is taken as the delay from the wall clock's now to it (at once for a time
  // that has passed), on the executor's own clock from then on.
  void StartTimerTaskAbsolute(quelt::task::TimerTaskContext& context,
                              quelt::task::SystemTimeUs time) override {
    const auto delay = time - std::chrono::system_clock::now();
    StartTimerTask(context,
                   std::max<int64_t>(
                       0, std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()),
                   0);
  }
  void StopTimerTask(quelt::task::TimerTaskContext& context) override {
    if (std::shared_ptr<Timer> timer = Find(context)) {
      std::lock_guard lock(m_mutex);
      ++timer->generation;
      timer->due.reset();
    }
  }
  void SyncTimerTask(quelt::task::TimerTaskContext&) override {
    if (!OnFireQueue()) {
      dispatch_sync(m_fireQueue, [] {});
    }
  }
  void SyncCloseTimerTask(quelt::task::TimerTaskContext& context) override {
    std::shared_ptr<Timer> timer = Find(context);
    if (!timer) {
      return;
    }
    {
      std::lock_guard lock(m_mutex);
      timer->closed = true;
    }
    SyncTimerTask(context);
    std::lock_guard lock(m_mutex);
    std::erase(m_timers, timer);
  }

  std::shared_ptr<quelt::task::WaitTaskContext> CreateWaitTaskContext(
      void* source, std::function<void()> callback) override {
    return m_inner->CreateWaitTaskContext(source, std::move(callback));
  }
  void StartWaitTask(quelt::task::WaitTaskContext& context) override {
    m_inner->StartWaitTask(context);
  }
  void StopWaitTask(quelt::task::WaitTaskContext& context) override {
    m_inner->StopWaitTask(context);
  }
  void SyncWaitTask(quelt::task::WaitTaskContext& context) override {
    m_inner->SyncWaitTask(context);
  }
  void SyncCloseWaitTask(quelt::task::WaitTaskContext& context) override {
    m_inner->SyncCloseWaitTask(context);
  }
  dispatch_queue_t GetWaitTaskDispatchQueue() override {
    return m_inner->GetWaitTaskDispatchQueue();
  }
  std::shared_ptr<quelt::task::WorkTaskContext> CreateWorkTaskContext(
      std::function<void(void*, void*)> call) override {
    return m_inner->CreateWorkTaskContext(std::move(call));
  }
  void SubmitWorkTask(quelt::task::WorkTaskContext& context, quelt::task::TaskArgPtr completion,
                      quelt::task::TaskArgPtr arguments) override {
    m_inner->SubmitWorkTask(context, std::move(completion), std::move(arguments));
  }
  void SyncWorkTask(quelt::task::WorkTaskContext& context) override {
    m_inner->SyncWorkTask(context);
  }
  void SyncCloseWorkTask(quelt::task::WorkTaskContext& context) override {
    m_inner->SyncCloseWorkTask(context);
  }

 private:
  struct Timer final : quelt::task::TimerTaskContext {
    Timer(ManualTimerExecutor* executor, std::function<void()> run)
        : TimerTaskContext(executor), callback(std::move(run)) {}
    std::function<void()> callback;
    // Guarded by the executor's mutex.
    std::optional<int64_t> due;
    int64_t interval = 0;
    uint64_t generation = 0;
    bool closed = false;
  };

  std::shared_ptr<Timer> Find(quelt::task::TimerTaskContext& context) {
    std::lock_guard lock(m_mutex);
    for (const auto& timer : m_timers) {
      if (timer.get() == &context) {
        return timer;
      }
    }
    return nullptr;
  }
  bool OnFireQueue() const { return t_firing == this; }

  // On the fire queue.
  void Fire(const std::shared_ptr<Timer>& timer, uint64_t generation) {
    {
      std::lock_guard lock(m_mutex);
      if (timer->closed || timer->generation != generation) {
        return;
      }
    }
    const ManualTimerExecutor* outer = t_firing;
    t_firing = this;
    timer->callback();
    t_firing = outer;
  }

  static inline thread_local const ManualTimerExecutor* t_firing = nullptr;

  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<Timer>> m_timers;  // guarded by m_mutex
  int64_t m_now = 0;                             // guarded by m_mutex
  const dispatch_queue_t m_fireQueue;
  const std::shared_ptr<quelt::task::TaskExecutor> m_inner;
};

}  // namespace telemetry::testing
