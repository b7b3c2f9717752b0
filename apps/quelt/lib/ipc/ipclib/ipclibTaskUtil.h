// The three kinds of task the IPC library runs on its executor, in the small
// forms it needs: a one-shot readiness wait on a socket, a work item that is
// submitted again and again, and a one-shot timer.
//
// Each is a handle over a task of the library's task executor: operations on
// a handle whose task (or executor) is gone do nothing. close() ends the task
// for good and waits until a running callback has returned, except from
// inside that callback. Destroying a handle closes it.
//
// Thread safety: a handle is used by its owner under the owner's lock; the
// callbacks run on the executor's queue, each holding the executor while it
// runs; once the library object lets its executor go, callbacks that fire
// do nothing (see TvIpclibTaskPosix::uninit).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "task/taskExecutor.h"

namespace quelt::ipc {

using TaskExecutorPtr = std::shared_ptr<quelt::task::TaskExecutor>;

// A readiness wait: each start() allows exactly one callback.
class IpcWait {
 public:
  enum class Kind { Read, Write };

  IpcWait() = default;
  IpcWait(IpcWait&&) noexcept = default;
  IpcWait& operator=(IpcWait&&) noexcept = default;

  // An empty handle when the executor is gone or the source cannot be made.
  static IpcWait make(const TaskExecutorPtr& executor, int fd, Kind kind,
                      std::function<void()> handler);

  explicit operator bool() const { return m_valid; }
  void start();
  void stop();
  void close();

 private:
  quelt::task::WaitTask m_task;
  bool m_valid = false;
};

// A work item; every submit() queues one run of its function.
class IpcWork {
 public:
  IpcWork() = default;
  IpcWork(IpcWork&&) noexcept = default;
  IpcWork& operator=(IpcWork&&) noexcept = default;

  static IpcWork make(const TaskExecutorPtr& executor, std::function<void()> fn);

  explicit operator bool() const { return m_valid; }
  // `keepAlive` is held until the run has finished.
  void submit(std::shared_ptr<void> keepAlive = {});
  void close();

 private:
  quelt::task::WorkTask<void(std::shared_ptr<void>)> m_task;
  bool m_valid = false;
};

// A one-shot timer.
class IpcTimer {
 public:
  IpcTimer() = default;
  IpcTimer(IpcTimer&&) noexcept = default;
  IpcTimer& operator=(IpcTimer&&) noexcept = default;

  static IpcTimer make(const TaskExecutorPtr& executor, std::function<void()> fn);

  explicit operator bool() const { return m_valid; }
  void start(std::chrono::nanoseconds delay);
  void stop();
  void close();

 private:
  quelt::task::TimerTask m_task;
  bool m_valid = false;
};

}  // namespace quelt::ipc
