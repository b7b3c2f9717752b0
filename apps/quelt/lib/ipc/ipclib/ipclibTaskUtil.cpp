#include "ipc/ipclib/ipclibTaskUtil.h"

#include <dispatch/dispatch.h>

namespace quelt::ipc {

namespace {

// Every callback holds the library's executor while it runs and does nothing
// once the executor is being let go: uninit waits for the callbacks running
// at that moment, and no callback runs library code while the executor's
// destruction closes the tasks (a close from a callback that holds a lock
// the closed task's own run needs would never end).
template <typename F>
auto guarded(const TaskExecutorPtr& executor, F fn) {
  std::weak_ptr<quelt::task::TaskExecutor> weak = executor;
  return [weak, fn = std::move(fn)](auto&&... args) {
    if (auto keep = weak.lock()) {
      fn(std::forward<decltype(args)>(args)...);
    }
  };
}

}  // namespace

IpcWait IpcWait::make(const TaskExecutorPtr& executor, int fd, Kind kind,
                      std::function<void()> handler) {
  IpcWait wait;
  if (!executor || fd < 0) {
    return wait;
  }
  dispatch_source_t source = dispatch_source_create(
      kind == Kind::Read ? DISPATCH_SOURCE_TYPE_READ : DISPATCH_SOURCE_TYPE_WRITE,
      static_cast<uintptr_t>(fd), 0, executor->GetWaitTaskDispatchQueue());
  if (source == nullptr) {
    return wait;
  }
  wait.m_task = quelt::task::WaitTask(
      executor->CreateWaitTaskContext(source, guarded(executor, std::move(handler))));
  wait.m_valid = true;
  return wait;
}

void IpcWait::start() {
  if (m_valid)
    m_task.Start();
}

void IpcWait::stop() {
  if (m_valid)
    m_task.Stop();
}

void IpcWait::close() {
  m_task = quelt::task::WaitTask();
  m_valid = false;
}

IpcWork IpcWork::make(const TaskExecutorPtr& executor, std::function<void()> fn) {
  IpcWork work;
  if (!executor) {
    return work;
  }
  work.m_task = quelt::task::CreateWorkTask<void(std::shared_ptr<void>)>(
      executor, guarded(executor, [fn = std::move(fn)](std::shared_ptr<void> keepAlive) {
        fn();
        keepAlive.reset();
      }));
  work.m_valid = true;
  return work;
}

void IpcWork::submit(std::shared_ptr<void> keepAlive) {
  if (m_valid)
    m_task.Submit(std::move(keepAlive));
}

void IpcWork::close() {
  m_task = quelt::task::WorkTask<void(std::shared_ptr<void>)>();
  m_valid = false;
}

IpcTimer IpcTimer::make(const TaskExecutorPtr& executor, std::function<void()> fn) {
  IpcTimer timer;
  if (!executor) {
    return timer;
  }
  timer.m_task =
      quelt::task::TimerTask(executor->CreateTimerTaskContext(guarded(executor, std::move(fn))));
  timer.m_valid = true;
  return timer;
}

void IpcTimer::start(std::chrono::nanoseconds delay) {
  if (m_valid)
    m_task.Start(delay.count(), 0);
}

void IpcTimer::stop() {
  if (m_valid)
    m_task.Stop();
}

void IpcTimer::close() {
  m_task = quelt::task::TimerTask();
  m_valid = false;
}

}  // namespace quelt::ipc
