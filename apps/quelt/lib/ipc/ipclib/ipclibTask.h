// The platform task of a library object: one private concurrent dispatch
// queue wrapped in a task executor; every piece of IPC work of that object
// (accepts, handshakes, reads, write passes, stream dispatch, timers and the
// application's callbacks) runs on it.
//
// Ownership: the library object owns its task exclusively; the task owns the
// executor, which owns the queue.
// Threads: init and uninit are called by the library object under its mutex;
// uninit releases that mutex while the executor is destroyed, because the
// destruction waits for work still running on the queue, and that work may
// need the library object's mutex to finish.
#pragma once

#include <memory>
#include <mutex>

#include "ipc/ipclib/ipclibTaskUtil.h"
#include "ipc/ipclib/ipclibTypes.h"

namespace quelt::ipc {

class TvIpclibTask {
 public:
  virtual ~TvIpclibTask();
  virtual TvIpcStatusCode init() = 0;
  virtual void uninit(std::unique_lock<std::mutex>& lock) = 0;

  const TaskExecutorPtr& getExecutor() const { return m_executor; }

 protected:
  TaskExecutorPtr m_executor;
};

class TvIpclibTaskPosix : public TvIpclibTask {
 public:
  ~TvIpclibTaskPosix() override;
  TvIpcStatusCode init() override;
  // Waits until no handler holds the executor any more, then destroys it on
  // the calling thread: a handler of the queue must never be the one that
  // destroys it, since destroying it waits for that handler.
  void uninit(std::unique_lock<std::mutex>& lock) override;

 private:
  struct Released;
  // The executor itself; m_executor, which the library hands around, is a
  // second owner whose last release only tells uninit.
  TaskExecutorPtr m_owner;
  std::shared_ptr<Released> m_released;
};

}  // namespace quelt::ipc
