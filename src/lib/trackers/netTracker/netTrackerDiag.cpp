/*
 * Gives the logger declared in the header its single definition.
 */
#include "trackers/netTracker/netTrackerDiag.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> NetTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::NetTracker");

}  // namespace telemetry
