// Test helpers for file storages: an executor whose timers run a thousand
// times sooner than asked (so a 30-second watch retry takes 30 ms), and a
// bounded wait. Not part of the library.
//
// Waits and work go straight to a private executor on a concurrent queue;
// only timers are wrapped. Destroy every storage that uses the executor
// before the executor.
#pragma once

#include <dispatch/dispatch.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "task/taskExecutor.h"

namespace quelt::config::testing {

// Polls `condition` until it holds or a generous ceiling passes.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class FastTimerExecutor final : public task::TaskExecutor {
 public:
  static constexpr std::int64_t kSpeedUp = 1000;

  FastTimerExecutor()
      : m_inner(task::CreateGrandCentralDispatchExecutor(
            dispatch_queue_create("config.test", DISPATCH_QUEUE_CONCURRENT))) {}

  ~FastTimerExecutor() override {
    std::vector<std::shared_ptr<Timer>> timers;
    {
      std::lock_guard lock(m_mutex);
      timers.swap(m_timers);
    }
    for (const auto& timer : timers) {
      SyncCloseTimerTask(*timer);
    }
  }

  std::shared_ptr<task::TimerTaskContext> CreateTimerTaskContext(
      std::function<void()> callback) override {
    auto timer =
        std::make_shared<Timer>(this, m_inner->CreateTimerTaskContext(std::move(callback)));
    std::lock_guard lock(m_mutex);
    m_timers.push_back(timer);
    return timer;
  }
  void StartTimerTask(task::TimerTaskContext& context, int64_t delay, int64_t interval) override {
    if (auto inner = Inner(context)) {
      m_inner->StartTimerTask(*inner, delay / kSpeedUp, interval / kSpeedUp);
    }
  }
  void StartTimerTaskAbsolute(task::TimerTaskContext& context, task::SystemTimeUs time) override {
    if (auto inner = Inner(context)) {
      m_inner->StartTimerTaskAbsolute(*inner, time);
    }
  }
  void StopTimerTask(task::TimerTaskContext& context) override {
    if (auto inner = Inner(context)) {
      m_inner->StopTimerTask(*inner);
    }
  }
  void SyncTimerTask(task::TimerTaskContext& context) override {
    if (auto inner = Inner(context)) {
      m_inner->SyncTimerTask(*inner);
    }
  }
  void SyncCloseTimerTask(task::TimerTaskContext& context) override {
    if (auto inner = Inner(context)) {
      m_inner->SyncCloseTimerTask(*inner);
    }
    std::lock_guard lock(m_mutex);
    std::erase_if(m_timers, [&](const auto& timer) { return timer.get() == &context; });
  }

  std::shared_ptr<task::WaitTaskContext> CreateWaitTaskContext(
      void* source, std::function<void()> callback) override {
    return m_inner->CreateWaitTaskContext(source, std::move(callback));
  }
  void StartWaitTask(task::WaitTaskContext& context) override { m_inner->StartWaitTask(context); }
  void StopWaitTask(task::WaitTaskContext& context) override { m_inner->StopWaitTask(context); }
  void SyncWaitTask(task::WaitTaskContext& context) override { m_inner->SyncWaitTask(context); }
  void SyncCloseWaitTask(task::WaitTaskContext& context) override {
    m_inner->SyncCloseWaitTask(context);
  }
  dispatch_queue_t GetWaitTaskDispatchQueue() override {
    return m_inner->GetWaitTaskDispatchQueue();
  }

  std::shared_ptr<task::WorkTaskContext> CreateWorkTaskContext(
      std::function<void(void*, void*)> call) override {
    return m_inner->CreateWorkTaskContext(std::move(call));
  }
  void SubmitWorkTask(task::WorkTaskContext& context, task::TaskArgPtr completion,
                      task::TaskArgPtr arguments) override {
    m_inner->SubmitWorkTask(context, std::move(completion), std::move(arguments));
  }
  void SyncWorkTask(task::WorkTaskContext& context) override { m_inner->SyncWorkTask(context); }
  void SyncCloseWorkTask(task::WorkTaskContext& context) override {
    m_inner->SyncCloseWorkTask(context);
  }

 private:
  struct Timer final : task::TimerTaskContext {
    Timer(FastTimerExecutor* executor, std::shared_ptr<task::TimerTaskContext> inner)
        : TimerTaskContext(executor), inner(inner) {}
    std::weak_ptr<task::TimerTaskContext> inner;
  };

  static std::shared_ptr<task::TimerTaskContext> Inner(task::TimerTaskContext& context) {
    return static_cast<Timer&>(context).inner.lock();
  }

  const std::shared_ptr<task::TaskExecutor> m_inner;
  std::mutex m_mutex;
  std::vector<std::shared_ptr<Timer>> m_timers;
};

inline std::shared_ptr<task::TaskExecutor> CreateFastTimerExecutor() {
  return std::make_shared<FastTimerExecutor>();
}

}  // namespace quelt::config::testing
