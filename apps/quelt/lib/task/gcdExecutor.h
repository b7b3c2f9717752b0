// The executor over one dispatch queue (see taskExecutor.h for the rules).
//
// Timers are dispatch timer sources and waits are the caller's sources, both
// on the executor's queue; work runs through dispatch_async_f. Each task has a
// state record that its context points to until the task is closed. The
// executor's mutex guards only its lists of live contexts and the destruction
// state; it is never held while a callback runs or a close waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "task/taskExecutor.h"

namespace quelt::task {

class GcdExecutor;

// The state record of a timer or wait task; defined in gcdExecutor.cpp.
struct GcdSourceTaskState;

class GcdTimerTaskContext final : public TimerTaskContext {
 public:
  using State = GcdSourceTaskState;
  GcdTimerTaskContext(GcdExecutor* executor, State* state);
  // Closes the task when it is still open.
  ~GcdTimerTaskContext() override;

  std::atomic<State*> m_state;  // null once closed
};

class GcdWaitTaskContext final : public WaitTaskContext {
 public:
  using State = GcdSourceTaskState;
  GcdWaitTaskContext(GcdExecutor* executor, State* state);
  ~GcdWaitTaskContext() override;

  std::atomic<State*> m_state;
};

class GcdWorkTaskContext final : public WorkTaskContext {
 public:
  struct State;
  struct Submission;
  GcdWorkTaskContext(GcdExecutor* executor, State* state);
  ~GcdWorkTaskContext() override;

  std::atomic<State*> m_state;
};

class GcdExecutor final : public TaskExecutor {
 public:
  // `ownsQueue`: release the queue when the executor is destroyed.
  GcdExecutor(dispatch_queue_t queue, bool ownsQueue);
  // Rule 5 of taskExecutor.h: closes every task and waits for it.
  ~GcdExecutor() override;

  std::shared_ptr<TimerTaskContext> CreateTimerTaskContext(std::function<void()> callback) override;
  void StartTimerTask(TimerTaskContext& context, int64_t delay, int64_t interval) override;
  void StartTimerTaskAbsolute(TimerTaskContext& context, SystemTimeUs time) override;
  void StopTimerTask(TimerTaskContext& context) override;
  void SyncTimerTask(TimerTaskContext& context) override;
  void SyncCloseTimerTask(TimerTaskContext& context) override;

  std::shared_ptr<WaitTaskContext> CreateWaitTaskContext(void* source,
                                                         std::function<void()> callback) override;
  void StartWaitTask(WaitTaskContext& context) override;
  void StopWaitTask(WaitTaskContext& context) override;
  void SyncWaitTask(WaitTaskContext& context) override;
  void SyncCloseWaitTask(WaitTaskContext& context) override;
  dispatch_queue_t GetWaitTaskDispatchQueue() override;

  std::shared_ptr<WorkTaskContext> CreateWorkTaskContext(
      std::function<void(void*, void*)> call) override;
  void SubmitWorkTask(WorkTaskContext& context, TaskArgPtr completion,
                      TaskArgPtr arguments) override;
  void SyncWorkTask(WorkTaskContext& context) override;
  void SyncCloseWorkTask(WorkTaskContext& context) override;

  // Called by a task when its close completes: drops the executor's reference
  // to its context (or, during destruction, ticks it off).
  void RemoveTimerTask(const void* key);
  void RemoveWaitTask(const void* key);
  void RemoveWorkTask(const void* key);

 private:
  template <class Context>
  void RemoveTask(std::vector<std::shared_ptr<Context>>& live, std::vector<const void*>& closing,
                  const void* key, const char* assertion);

  dispatch_queue_t m_queue;
  bool m_ownsQueue;

  std::mutex m_mutex;
  std::vector<std::shared_ptr<TimerTaskContext>> m_timerTasks;
  std::vector<std::shared_ptr<WaitTaskContext>> m_waitTasks;
  std::vector<std::shared_ptr<WorkTaskContext>> m_workTasks;
  bool m_destructing = false;
  std::condition_variable m_closed;
  // During destruction: the contexts that have yet to finish closing.
  std::vector<const void*> m_destructingTimerTasks;
  std::vector<const void*> m_destructingWaitTasks;
  std::vector<const void*> m_destructingWorkTasks;
};

}  // namespace quelt::task
