#include <dispatch/dispatch.h>

#include "ipc/ipclib/ipclibTask.h"
#include "ipc/ipclib/ipclibTrace.h"

namespace quelt::ipc {

TvIpclibTask::~TvIpclibTask() = default;

TvIpcStatusCode TvIpclibTaskPosix::init() {
  TVIPC_TRACE(getLib, "> ");
  dispatch_queue_t queue = dispatch_queue_create(nullptr, DISPATCH_QUEUE_CONCURRENT);
  m_executor = quelt::task::CreateGrandCentralDispatchExecutor(queue);
  TVIPC_TRACE(getLib, "< status: {}", TvIpcStatusCode::Success);
  return TvIpcStatusCode::Success;
}

void TvIpclibTaskPosix::uninit(std::unique_lock<std::mutex>& lock) {
  TVIPC_TRACE(getLib, "> ");
  TaskExecutorPtr executor = std::move(m_executor);
  lock.unlock();
  executor.reset();
  lock.lock();
  TVIPC_TRACE(getLib, "< ");
}

}  // namespace quelt::ipc
