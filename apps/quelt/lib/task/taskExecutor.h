// Task executors: timers, readiness waits and posted work on a dispatch queue.
//
// An executor offers three kinds of task, each created as a context that the
// executor owns (it keeps the only strong reference) and driven through a
// small handle that holds the context weakly:
//  - TimerTask: a callback after a delay, optionally repeating, or once at a
//    wall-clock time;
//  - WaitTask: a callback each time a dispatch source that the caller made
//    becomes ready, once per Start;
//  - WorkTask: calls of a function with packed arguments, run asynchronously.
//
// Rules:
//  1. Every callback of an executor runs on its dispatch queue. On the default
//     executor (the global concurrent queue) callbacks of different tasks run
//     in parallel, and several submissions of one work task may overlap; on a
//     serial queue everything runs one at a time in queue order.
//  2. One timer's or one wait task's callback never runs concurrently with
//     itself; timer fires that come due while it runs merge into one more run.
//  3. Closing is synchronous: destroying (or move-assigning over) a handle
//     closes its task and waits until its callback is not running on another
//     thread; afterwards the callback never runs again. Closing from inside
//     the task's own callback does not wait (a work task waits only for its
//     other runs). A handle whose task is closed, or whose executor is gone,
//     does nothing.
//  4. Sync (SyncTimerTask, SyncWaitTask, SyncWorkTask) waits, without a time
//     limit, until the task's running callbacks have returned; it must not be
//     called from the task's own callback.
//  5. Destroying an executor closes every task it still has and waits until
//     they have closed; it must not happen inside a callback of one of its
//     tasks on its own queue.
//  6. Callbacks must not throw: an exception that leaves one ends the process,
//     as does an empty callback.
#pragma once

#include <dispatch/dispatch.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quelt::task {

class TimerTaskExecutor;
class WaitTaskExecutor;
class WorkTaskExecutor;

// A wall-clock time with microsecond ticks.
using SystemTimeUs = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// An owned untyped pointer with its own deleter; either may be empty.
using TaskArgPtr = std::unique_ptr<void, void (*)(void*)>;

inline TaskArgPtr EmptyTaskArg() {
  return TaskArgPtr(nullptr, nullptr);
}

// ---- Contexts ---------------------------------------------------------------

class TimerTaskContext {
 public:
  explicit TimerTaskContext(TimerTaskExecutor* executor) : m_executor(executor) {}
  virtual ~TimerTaskContext() = default;
  TimerTaskContext(const TimerTaskContext&) = delete;
  TimerTaskContext& operator=(const TimerTaskContext&) = delete;

  TimerTaskExecutor* GetExecutor() const { return m_executor; }

 private:
  TimerTaskExecutor* m_executor;
};

class WaitTaskContext {
 public:
  explicit WaitTaskContext(WaitTaskExecutor* executor) : m_executor(executor) {}
  virtual ~WaitTaskContext() = default;
  WaitTaskContext(const WaitTaskContext&) = delete;
  WaitTaskContext& operator=(const WaitTaskContext&) = delete;

  WaitTaskExecutor* GetExecutor() const { return m_executor; }

 private:
  WaitTaskExecutor* m_executor;
};

class WorkTaskContext {
 public:
  explicit WorkTaskContext(WorkTaskExecutor* executor) : m_executor(executor) {}
  virtual ~WorkTaskContext() = default;
  WorkTaskContext(const WorkTaskContext&) = delete;
  WorkTaskContext& operator=(const WorkTaskContext&) = delete;

  WorkTaskExecutor* GetExecutor() const { return m_executor; }

 private:
  WorkTaskExecutor* m_executor;
};

// ---- Executor interfaces ----------------------------------------------------

class TimerTaskExecutor {
 public:
  virtual ~TimerTaskExecutor() = default;

  // A stopped timer that calls `callback` on the executor's queue.
  virtual std::shared_ptr<TimerTaskContext> CreateTimerTaskContext(
      std::function<void()> callback) = 0;
  // Arms the timer: first after `delay` nanoseconds (0: now, on the uptime
  // clock, which does not advance while the machine sleeps), then every
  // `interval` nanoseconds (0: once). Starting an armed timer reschedules it.
  virtual void StartTimerTask(TimerTaskContext& context, int64_t delay, int64_t interval) = 0;
  // Arms the timer to fire once at `time` on the wall clock.
  virtual void StartTimerTaskAbsolute(TimerTaskContext& context, SystemTimeUs time) = 0;
  // Disarms the timer; a fire already queued does not call the callback. Does
  // not wait for a running callback.
  virtual void StopTimerTask(TimerTaskContext& context) = 0;
  virtual void SyncTimerTask(TimerTaskContext& context) = 0;
  virtual void SyncCloseTimerTask(TimerTaskContext& context) = 0;
};

class WaitTaskExecutor {
 public:
  virtual ~WaitTaskExecutor() = default;

  // `source`: a suspended dispatch source made on GetWaitTaskDispatchQueue();
  // the task takes over the caller's reference. The task is created stopped.
  virtual std::shared_ptr<WaitTaskContext> CreateWaitTaskContext(
      void* source, std::function<void()> callback) = 0;
  // Arms the task for one callback.
  virtual void StartWaitTask(WaitTaskContext& context) = 0;
  virtual void StopWaitTask(WaitTaskContext& context) = 0;
  virtual void SyncWaitTask(WaitTaskContext& context) = 0;
  virtual void SyncCloseWaitTask(WaitTaskContext& context) = 0;
  // The queue on which wait-task sources must be created.
  virtual dispatch_queue_t GetWaitTaskDispatchQueue() = 0;
};

class WorkTaskExecutor {
 public:
  virtual ~WorkTaskExecutor() = default;

  // `call` receives the completion and the arguments of each submission (two
  // null pointers for a submission without them).
  virtual std::shared_ptr<WorkTaskContext> CreateWorkTaskContext(
      std::function<void(void*, void*)> call) = 0;
  // Queues one run. The deleters run after the call has returned: the
  // arguments' first, then the completion's.
  virtual void SubmitWorkTask(WorkTaskContext& context, TaskArgPtr completion,
                              TaskArgPtr arguments) = 0;
  // Waits until every submission made so far has run.
  virtual void SyncWorkTask(WorkTaskContext& context) = 0;
  virtual void SyncCloseWorkTask(WorkTaskContext& context) = 0;
};

class TaskExecutor : public TimerTaskExecutor, public WaitTaskExecutor, public WorkTaskExecutor {};

// The process-wide executor on the default-priority global concurrent queue,
// created on first use; the daemon's shared executor.
std::shared_ptr<TaskExecutor> GetDefaultGrandCentralDispatchExecutor();
std::shared_ptr<TaskExecutor> GetDefaultExecutor();

// A new executor on `queue`; the executor takes over the caller's reference
// and releases the queue when it is destroyed.
std::shared_ptr<TaskExecutor> CreateGrandCentralDispatchExecutor(dispatch_queue_t queue);

// ---- Handles ----------------------------------------------------------------

class TimerTask {
 public:
  TimerTask() = default;
  // Keeps `context` weakly: the executor holds the strong reference.
  TimerTask(const std::shared_ptr<TimerTaskContext>& context) : m_context(context) {}
  TimerTask(TimerTask&& other) noexcept = default;
  TimerTask& operator=(TimerTask&& other) noexcept;
  ~TimerTask();

  void Start(int64_t delay, int64_t interval);
  void StartAbsolute(SystemTimeUs time);
  void Stop();
  void Sync();

 private:
  void Close();
  std::weak_ptr<TimerTaskContext> m_context;
};

class WaitTask {
 public:
  WaitTask() = default;
  WaitTask(const std::shared_ptr<WaitTaskContext>& context) : m_context(context) {}
  WaitTask(WaitTask&& other) noexcept = default;
  WaitTask& operator=(WaitTask&& other) noexcept;
  ~WaitTask();

  void Start();
  void Stop();
  void Sync();

 private:
  void Close();
  std::weak_ptr<WaitTaskContext> m_context;
};

namespace detail {

void SyncCloseWork(const std::weak_ptr<WorkTaskContext>& context);

// The heap record of one submission's arguments.
template <class... Args>
TaskArgPtr MakeArgStorage(Args&&... args) {
  using Storage = std::tuple<std::decay_t<Args>...>;
  return TaskArgPtr(new Storage(std::forward<Args>(args)...),
                    [](void* storage) { delete static_cast<Storage*>(storage); });
}

}  // namespace detail

template <class Signature>
class WorkTask;

// A handle on a work context whose function takes `Args`. Submit queues one
// run with its own copy of the arguments.
template <class... Args>
class WorkTask<void(Args...)> {
 public:
  WorkTask() = default;
  WorkTask(const std::shared_ptr<WorkTaskContext>& context) : m_context(context) {}
  WorkTask(WorkTask&& other) noexcept = default;
  WorkTask& operator=(WorkTask&& other) noexcept {
    if (this != &other) {
      detail::SyncCloseWork(m_context);
      m_context = std::move(other.m_context);
    }
    return *this;
  }
  ~WorkTask() { detail::SyncCloseWork(m_context); }

  // Does nothing (the arguments are destroyed) once the task is gone.
  void Submit(Args... args) {
    std::shared_ptr<WorkTaskContext> context = m_context.lock();
    if (!context) {
      return;
    }
    TaskArgPtr arguments = EmptyTaskArg();
    if constexpr (sizeof...(Args) > 0) {
      arguments = detail::MakeArgStorage(std::move(args)...);
    }
    context->GetExecutor()->SubmitWorkTask(*context, EmptyTaskArg(), std::move(arguments));
  }

  // Waits until every submission made so far has run.
  void Sync() {
    if (std::shared_ptr<WorkTaskContext> context = m_context.lock()) {
      context->GetExecutor()->SyncWorkTask(*context);
    }
  }

 private:
  std::weak_ptr<WorkTaskContext> m_context;
};

// A work task on `executor` that calls `function`; an empty handle when there
// is no executor. The signature defaults to a function without arguments.
template <class Signature = void(), class F>
WorkTask<Signature> CreateWorkTask(const std::shared_ptr<WorkTaskExecutor>& executor, F&& function);

namespace detail {

template <class... Args>
struct WorkCall;

template <class... Args>
struct WorkCall<void(Args...)> {
  template <class F>
  static std::function<void(void*, void*)> Wrap(F&& function) {
    return [function = std::forward<F>(function)](void* completion, void* arguments) mutable {
      if constexpr (sizeof...(Args) == 0) {
        function();
      } else if (arguments) {
        using Storage = std::tuple<std::decay_t<Args>...>;
        std::apply(function, std::move(*static_cast<Storage*>(arguments)));
      }
      if (completion) {
        static_cast<std::promise<void>*>(completion)->set_value();
      }
    };
  }
};

}  // namespace detail

template <class Signature, class F>
WorkTask<Signature> CreateWorkTask(const std::shared_ptr<WorkTaskExecutor>& executor,
                                   F&& function) {
  if (!executor) {
    return {};
  }
  return WorkTask<Signature>(executor->CreateWorkTaskContext(
      detail::WorkCall<Signature>::Wrap(std::forward<F>(function))));
}

}  // namespace quelt::task
