#include <dispatch/dispatch.h>

#include <condition_variable>

#include "ipc/ipclib/ipclibTask.h"
#include "ipc/ipclib/ipclibTrace.h"

namespace quelt::ipc {

TvIpclibTask::~TvIpclibTask() = default;

struct TvIpclibTaskPosix::Released {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// Releases the executor as it stands: the owner is expected to have called
// uninit (the library object's uninit does).
TvIpclibTaskPosix::~TvIpclibTaskPosix() = default;

TvIpcStatusCode TvIpclibTaskPosix::init() {
  TVIPC_TRACE(getLib, "> ");
  dispatch_queue_t queue = dispatch_queue_create(nullptr, DISPATCH_QUEUE_CONCURRENT);
  m_owner = quelt::task::CreateGrandCentralDispatchExecutor(queue);
  auto released = std::make_shared<Released>();
  m_released = released;
  m_executor = TaskExecutorPtr(m_owner.get(), [released](quelt::task::TaskExecutor*) {
    std::lock_guard<std::mutex> lock(released->mutex);
    released->done = true;
    released->cv.notify_all();
  });
  TVIPC_TRACE(getLib, "< status: {}", TvIpcStatusCode::Success);
  return TvIpcStatusCode::Success;
}

void TvIpclibTaskPosix::uninit(std::unique_lock<std::mutex>& lock) {
  TVIPC_TRACE(getLib, "> ");
  TaskExecutorPtr executor = std::move(m_executor);
  TaskExecutorPtr owner = std::move(m_owner);
  std::shared_ptr<Released> released = std::move(m_released);
  lock.unlock();
  if (executor) {
    executor.reset();
    // Handlers hold the executor only while they run; once the last of them
    // has let go, nobody can take it again (their references are weak).
    std::unique_lock<std::mutex> wait(released->mutex);
    released->cv.wait(wait, [&] { return released->done; });
  }
  owner.reset();  // closes the remaining tasks and waits for running handlers
  lock.lock();
  TVIPC_TRACE(getLib, "< ");
}

}  // namespace quelt::ipc
