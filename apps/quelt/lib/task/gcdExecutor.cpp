#include "task/gcdExecutor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "base/threadLocal.h"

namespace quelt::task {

// ---- State records ----------------------------------------------------------

struct GcdSourceTaskState {
  GcdExecutor* executor = nullptr;
  bool timer = false;  // a timer task, else a wait task
  // Set by the closing thread before it cancels the source; read by the
  // cancel handler.
  const void* closeKey = nullptr;
  dispatch_group_t closeGroup = nullptr;
  std::function<void()> callback;
  dispatch_group_t runGroup = nullptr;  // entered while the callback runs
  dispatch_source_t source = nullptr;   // its context is this record
  // Changed only together with the source's suspension, under
  // `suspendMutex`: a flag flipped apart from its suspend or resume lets
  // another thread resume the source before it was suspended.
  std::mutex suspendMutex;
  std::atomic<bool> stopped{true};  // true while the source is suspended
};

struct GcdWorkTaskContext::Submission {
  TaskArgPtr completion = EmptyTaskArg();
  TaskArgPtr arguments = EmptyTaskArg();
};

struct GcdWorkTaskContext::State {
  GcdExecutor* executor = nullptr;
  // Set when the task is closed from inside its own call: that run finishes
  // the close.
  const void* closeKey = nullptr;
  std::function<void(void*, void*)> call;
  dispatch_group_t runGroup = nullptr;  // entered once per submission
  std::mutex mutex;
  std::deque<Submission> pending;
};

namespace {

// The record whose callback runs on this thread, so that a close from inside
// it neither waits for itself nor deadlocks.
constinit ThreadLocal<const void*> t_currentTask;

class CurrentTask {
 public:
  explicit CurrentTask(const void* record) : m_previous(t_currentTask.Get()) {
    t_currentTask.Set(record);
  }
  ~CurrentTask() { t_currentTask.Set(m_previous); }
  CurrentTask(const CurrentTask&) = delete;
  CurrentTask& operator=(const CurrentTask&) = delete;

 private:
  const void* m_previous;
};

void Check(bool condition, const char* assertion) {
  if (!condition) {
    fprintf(stderr, "Assertion failed: %s\n", assertion);
    abort();
  }
}

// An interval as the dispatch timer takes it: 0 means once.
uint64_t Interval(int64_t interval) {
  return interval > 0 ? static_cast<uint64_t>(interval) : 0;
}

void TimerFired(void* context) {
  auto* state = static_cast<GcdSourceTaskState*>(context);
  CurrentTask current(state);
  dispatch_group_enter(state->runGroup);
  if (!state->stopped.load()) {
    state->callback();
  }
  dispatch_group_leave(state->runGroup);
}

void WaitFired(void* context) {
  auto* state = static_cast<GcdSourceTaskState*>(context);
  CurrentTask current(state);
  dispatch_group_enter(state->runGroup);
  // One callback per start: the source waits, suspended, for the next one.
  bool armed = false;
  {
    std::lock_guard lock(state->suspendMutex);
    if (!state->stopped.exchange(true)) {
      dispatch_suspend(state->source);
      armed = true;
    }
  }
  if (armed) {
    state->callback();
  }
  dispatch_group_leave(state->runGroup);
}

// Runs after the last event handler of the source. Everything the task held
// is gone before a waiting closer is let go.
void SourceTaskCancelled(void* context) {
  auto* state = static_cast<GcdSourceTaskState*>(context);
  GcdExecutor* executor = state->executor;
  const void* key = state->closeKey;
  dispatch_group_t closeGroup = state->closeGroup;
  bool timer = state->timer;
  dispatch_release(state->source);
  dispatch_release(state->runGroup);
  delete state;
  if (timer) {
    executor->RemoveTimerTask(key);
  } else {
    executor->RemoveWaitTask(key);
  }
  if (closeGroup) {
    dispatch_group_leave(closeGroup);
  }
}

GcdSourceTaskState* MakeSourceTask(GcdExecutor* executor, bool timer, dispatch_source_t source,
                                   std::function<void()> callback) {
  auto* state = new GcdSourceTaskState;
  state->executor = executor;
  state->timer = timer;
  state->callback = std::move(callback);
  state->runGroup = dispatch_group_create();
  state->source = source;
  dispatch_set_context(source, state);
  dispatch_source_set_event_handler_f(source, timer ? TimerFired : WaitFired);
  dispatch_source_set_cancel_handler_f(source, SourceTaskCancelled);
  return state;
}

// The common end of SyncCloseTimerTask and SyncCloseWaitTask, once the source
// is resumed so that its cancellation can be delivered.
void CloseSourceTask(GcdSourceTaskState* state, const void* key) {
  state->closeKey = key;
  if (t_currentTask.Get() == state) {
    dispatch_source_cancel(state->source);  // from inside the callback: no wait
    return;
  }
  dispatch_group_t closeGroup = dispatch_group_create();
  dispatch_group_enter(closeGroup);
  state->closeGroup = closeGroup;
  dispatch_source_cancel(state->source);
  dispatch_group_wait(closeGroup, DISPATCH_TIME_FOREVER);
  dispatch_release(closeGroup);
}

void Resume(GcdSourceTaskState* state) {
  std::lock_guard lock(state->suspendMutex);
  if (state->stopped.exchange(false)) {
    dispatch_resume(state->source);
  }
}

void Suspend(GcdSourceTaskState* state) {
  std::lock_guard lock(state->suspendMutex);
  if (!state->stopped.exchange(true)) {
    dispatch_suspend(state->source);
  }
}

GcdSourceTaskState* StateOf(TimerTaskContext& context) {
  return static_cast<GcdTimerTaskContext&>(context).m_state.load();
}

GcdSourceTaskState* StateOf(WaitTaskContext& context) {
  return static_cast<GcdWaitTaskContext&>(context).m_state.load();
}

GcdWorkTaskContext::State* StateOf(WorkTaskContext& context) {
  return static_cast<GcdWorkTaskContext&>(context).m_state.load();
}

void RunWork(void* context) {
  auto* state = static_cast<GcdWorkTaskContext::State*>(context);
  CurrentTask current(state);
  GcdWorkTaskContext::Submission submission;
  {
    std::lock_guard lock(state->mutex);
    if (!state->pending.empty()) {
      submission = std::move(state->pending.front());
      state->pending.pop_front();
    }
  }
  state->call(submission.completion.get(), submission.arguments.get());
  submission.arguments.reset();
  submission.completion.reset();
  if (state->closeKey) {
    // Closed from inside this call: finish the close now that it returned.
    GcdExecutor* executor = state->executor;
    const void* key = state->closeKey;
    dispatch_release(state->runGroup);
    delete state;
    executor->RemoveWorkTask(key);
    return;
  }
  dispatch_group_leave(state->runGroup);
}

}  // namespace

// ---- Contexts ---------------------------------------------------------------

GcdTimerTaskContext::GcdTimerTaskContext(GcdExecutor* executor, State* state)
    : TimerTaskContext(executor), m_state(state) {}

GcdTimerTaskContext::~GcdTimerTaskContext() {
  if (m_state.load()) {
    GetExecutor()->SyncCloseTimerTask(*this);
  }
}

GcdWaitTaskContext::GcdWaitTaskContext(GcdExecutor* executor, State* state)
    : WaitTaskContext(executor), m_state(state) {}

GcdWaitTaskContext::~GcdWaitTaskContext() {
  if (m_state.load()) {
    GetExecutor()->SyncCloseWaitTask(*this);
  }
}

GcdWorkTaskContext::GcdWorkTaskContext(GcdExecutor* executor, State* state)
    : WorkTaskContext(executor), m_state(state) {}

GcdWorkTaskContext::~GcdWorkTaskContext() {
  if (m_state.load()) {
    GetExecutor()->SyncCloseWorkTask(*this);
  }
}

// ---- Executor ---------------------------------------------------------------

GcdExecutor::GcdExecutor(dispatch_queue_t queue, bool ownsQueue)
    : m_queue(queue), m_ownsQueue(ownsQueue) {}

GcdExecutor::~GcdExecutor() {
  std::vector<std::shared_ptr<TimerTaskContext>> timers;
  std::vector<std::shared_ptr<WaitTaskContext>> waits;
  std::vector<std::shared_ptr<WorkTaskContext>> works;
  {
    std::lock_guard lock(m_mutex);
    m_destructing = true;
    for (auto& context : m_timerTasks) {
      m_destructingTimerTasks.push_back(context.get());
    }
    for (auto& context : m_waitTasks) {
      m_destructingWaitTasks.push_back(context.get());
    }
    for (auto& context : m_workTasks) {
      m_destructingWorkTasks.push_back(context.get());
    }
    timers.swap(m_timerTasks);
    waits.swap(m_waitTasks);
    works.swap(m_workTasks);
  }
  // A context nobody else holds closes now; one that a handle holds at this
  // moment closes when the handle lets go of it.
  timers.clear();
  waits.clear();
  works.clear();
  {
    std::unique_lock lock(m_mutex);
    m_closed.wait(lock, [this] {
      return m_destructingTimerTasks.empty() && m_destructingWaitTasks.empty() &&
             m_destructingWorkTasks.empty();
    });
  }
  if (m_ownsQueue) {
    dispatch_release(m_queue);
  }
}

template <class Context>
void GcdExecutor::RemoveTask(std::vector<std::shared_ptr<Context>>& live,
                             std::vector<const void*>& closing, const void* key,
                             const char* assertion) {
  std::vector<std::shared_ptr<Context>> dropped;  // destroyed after the lock
  std::lock_guard lock(m_mutex);
  if (!m_destructing) {
    for (auto it = live.begin(); it != live.end();) {
      if (it->get() == key) {
        dropped.push_back(std::move(*it));
        it = live.erase(it);
      } else {
        ++it;
      }
    }
    return;
  }
  auto itr = std::find(closing.begin(), closing.end(), key);
  Check(itr != closing.end(), assertion);
  closing.erase(itr);
  m_closed.notify_all();
}

void GcdExecutor::RemoveTimerTask(const void* key) {
  RemoveTask(m_timerTasks, m_destructingTimerTasks, key, "itr != _destructingTimerTasks.end()");
}

void GcdExecutor::RemoveWaitTask(const void* key) {
  RemoveTask(m_waitTasks, m_destructingWaitTasks, key, "itr != _destructingWaitTasks.end()");
}

void GcdExecutor::RemoveWorkTask(const void* key) {
  RemoveTask(m_workTasks, m_destructingWorkTasks, key, "itr != _destructingWorkTasks.end()");
}

// ---- Timers -----------------------------------------------------------------

std::shared_ptr<TimerTaskContext> GcdExecutor::CreateTimerTaskContext(
    std::function<void()> callback) {
  dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, m_queue);
  auto context = std::make_shared<GcdTimerTaskContext>(
      this, MakeSourceTask(this, true, source, std::move(callback)));
  std::lock_guard lock(m_mutex);
  m_timerTasks.push_back(context);
  return context;
}

void GcdExecutor::StartTimerTask(TimerTaskContext& context, int64_t delay, int64_t interval) {
  GcdSourceTaskState* state = StateOf(context);
  if (!state) {
    return;
  }
  // Scheduled before the resume, so that a schedule that lapsed while the
  // timer was stopped does not fire first.
  dispatch_source_set_timer(state->source, dispatch_time(DISPATCH_TIME_NOW, delay),
                            Interval(interval), 0);
  Resume(state);
}

void GcdExecutor::StartTimerTaskAbsolute(TimerTaskContext& context, SystemTimeUs time) {
  GcdSourceTaskState* state = StateOf(context);
  if (!state) {
    return;
  }
  int64_t micros = time.time_since_epoch().count();
  int64_t seconds = micros / 1000000;
  int64_t rest = micros % 1000000;
  if (rest < 0) {
    --seconds;
    rest += 1000000;
  }
  timespec when{static_cast<time_t>(seconds), static_cast<long>(rest * 1000)};
  dispatch_source_set_timer(state->source, dispatch_walltime(&when, 0), 0, 0);
  Resume(state);
}

void GcdExecutor::StopTimerTask(TimerTaskContext& context) {
  if (GcdSourceTaskState* state = StateOf(context)) {
    Suspend(state);
  }
}

void GcdExecutor::SyncTimerTask(TimerTaskContext& context) {
  if (GcdSourceTaskState* state = StateOf(context)) {
    dispatch_group_wait(state->runGroup, DISPATCH_TIME_FOREVER);
  }
}

void GcdExecutor::SyncCloseTimerTask(TimerTaskContext& context) {
  GcdSourceTaskState* state = static_cast<GcdTimerTaskContext&>(context).m_state.exchange(nullptr);
  if (!state) {
    return;
  }
  {
    std::lock_guard lock(state->suspendMutex);
    if (state->stopped.exchange(true)) {
      // Suspended: resume it far from any fire so that the cancel handler runs.
      dispatch_source_set_timer(state->source, dispatch_time(DISPATCH_TIME_NOW, 4294967295ll), 0,
                                0);
      dispatch_resume(state->source);
    }
  }
  CloseSourceTask(state, &context);
}

// ---- Waits ------------------------------------------------------------------

std::shared_ptr<WaitTaskContext> GcdExecutor::CreateWaitTaskContext(
    void* source, std::function<void()> callback) {
  if (!source) {
    return nullptr;
  }
  auto context = std::make_shared<GcdWaitTaskContext>(
      this,
      MakeSourceTask(this, false, static_cast<dispatch_source_t>(source), std::move(callback)));
  std::lock_guard lock(m_mutex);
  m_waitTasks.push_back(context);
  return context;
}

void GcdExecutor::StartWaitTask(WaitTaskContext& context) {
  if (GcdSourceTaskState* state = StateOf(context)) {
    Resume(state);
  }
}

void GcdExecutor::StopWaitTask(WaitTaskContext& context) {
  if (GcdSourceTaskState* state = StateOf(context)) {
    Suspend(state);
  }
}

void GcdExecutor::SyncWaitTask(WaitTaskContext& context) {
  if (GcdSourceTaskState* state = StateOf(context)) {
    dispatch_group_wait(state->runGroup, DISPATCH_TIME_FOREVER);
  }
}

void GcdExecutor::SyncCloseWaitTask(WaitTaskContext& context) {
  GcdSourceTaskState* state = static_cast<GcdWaitTaskContext&>(context).m_state.exchange(nullptr);
  if (!state) {
    return;
  }
  {
    std::lock_guard lock(state->suspendMutex);
    if (state->stopped.exchange(true)) {
      dispatch_resume(state->source);
    }
  }
  CloseSourceTask(state, &context);
}

dispatch_queue_t GcdExecutor::GetWaitTaskDispatchQueue() {
  return m_queue;
}

// ---- Work -------------------------------------------------------------------

std::shared_ptr<WorkTaskContext> GcdExecutor::CreateWorkTaskContext(
    std::function<void(void*, void*)> call) {
  auto* state = new GcdWorkTaskContext::State;
  state->executor = this;
  state->call = std::move(call);
  state->runGroup = dispatch_group_create();
  auto context = std::make_shared<GcdWorkTaskContext>(this, state);
  std::lock_guard lock(m_mutex);
  m_workTasks.push_back(context);
  return context;
}

void GcdExecutor::SubmitWorkTask(WorkTaskContext& context, TaskArgPtr completion,
                                 TaskArgPtr arguments) {
  GcdWorkTaskContext::State* state = StateOf(context);
  if (!state) {
    return;  // closed: the arguments are destroyed here
  }
  if (completion || arguments) {
    std::lock_guard lock(state->mutex);
    state->pending.push_back({std::move(completion), std::move(arguments)});
  }
  dispatch_group_enter(state->runGroup);
  dispatch_async_f(m_queue, state, RunWork);
}

void GcdExecutor::SyncWorkTask(WorkTaskContext& context) {
  if (GcdWorkTaskContext::State* state = StateOf(context)) {
    dispatch_group_wait(state->runGroup, DISPATCH_TIME_FOREVER);
  }
}

void GcdExecutor::SyncCloseWorkTask(WorkTaskContext& context) {
  GcdWorkTaskContext::State* state =
      static_cast<GcdWorkTaskContext&>(context).m_state.exchange(nullptr);
  if (!state) {
    return;
  }
  if (t_currentTask.Get() == state) {
    // Inside one of its own calls: wait for the others only; the running call
    // finishes the close when it returns.
    dispatch_group_leave(state->runGroup);
    dispatch_group_wait(state->runGroup, DISPATCH_TIME_FOREVER);
    state->closeKey = &context;
    return;
  }
  dispatch_group_wait(state->runGroup, DISPATCH_TIME_FOREVER);
  dispatch_release(state->runGroup);
  delete state;  // remaining submissions run their deleters
  RemoveWorkTask(&context);
}

// ---- Factories --------------------------------------------------------------

std::shared_ptr<TaskExecutor> CreateGrandCentralDispatchExecutor(dispatch_queue_t queue) {
  return std::make_shared<GcdExecutor>(queue, true);
}

std::shared_ptr<TaskExecutor> GetDefaultGrandCentralDispatchExecutor() {
  static std::shared_ptr<TaskExecutor> executor =
      std::make_shared<GcdExecutor>(dispatch_get_global_queue(0, 0), false);
  return executor;
}

std::shared_ptr<TaskExecutor> GetDefaultExecutor() {
  return GetDefaultGrandCentralDispatchExecutor();
}

}  // namespace quelt::task
