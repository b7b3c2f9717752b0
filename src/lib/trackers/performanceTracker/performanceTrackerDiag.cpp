#include "trackers/performanceTracker/performanceTrackerDiag.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> PerformanceTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::PerformanceTracker");
const std::shared_ptr<quelt::log::Logger> PerformanceTrackerDiag::s_selfMonitoringlogger =
    quelt::log::CreateLogger("telemetry::SelfMonitoring");

}  // namespace telemetry
