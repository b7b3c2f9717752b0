#include "tlmTask/tlmTask.h"

#include "tlmTask/taskQueue.h"

namespace telemetry {

std::shared_ptr<quelt::task::TaskExecutor> TlmTask::GetExecutor() {
  return quelt::task::GetDefaultExecutor();
}

const std::shared_ptr<quelt::log::Logger> TaskQueueLog::s_logger =
    quelt::log::CreateLogger("telemetry::TaskQueue");

}  // namespace telemetry
