// The logger that every part of the network tracker writes through, created without sinks when
// the program loads; the tracker adds it to the daemon's logger group.
#pragma once

#include <memory>

#include "log/logger.h"

namespace telemetry {

struct NetTrackerDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;  // "telemetry::NetTracker"
};

}  // namespace telemetry
