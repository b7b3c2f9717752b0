// The daemon's shared task executor.
//
// Every component (trackers, monitors, forwarders, the tracker register, the
// configuration holder, the log manager, the metrics) creates its timers,
// waits and work on this one executor: the foundation library's default
// executor on the global concurrent dispatch queue, whose callbacks may run in
// parallel (see "task/taskExecutor.h").
#pragma once

#include <memory>

#include "task/taskExecutor.h"

namespace telemetry {

class TlmTask {
 public:
  // The process-wide executor, created on first use; every call returns the
  // same one.
  static std::shared_ptr<quelt::task::TaskExecutor> GetExecutor();
};

}  // namespace telemetry
