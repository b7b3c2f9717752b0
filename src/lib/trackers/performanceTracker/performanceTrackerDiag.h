// The loggers of the performance tracker and its resource-consumer monitor: created without
// sinks; every tracker adds them to the daemon's logger group.
#pragma once

#include <memory>

#include "log/logger.h"

namespace telemetry {

struct PerformanceTrackerDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;                // "telemetry::PerformanceTracker"
  static const std::shared_ptr<quelt::log::Logger> s_selfMonitoringlogger;  // "telemetry::SelfMonitoring"
};

}  // namespace telemetry
