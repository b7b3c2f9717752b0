// The logger that every part of the network tracker writes through, created without sinks when
// the program loads; the tracker adds it to the daemon's logger group. `NetTrackerLog()` is the
// same logger, for the parts' log statements. Any thread.
#pragma once

#include <memory>

#include "log/logger.h"

namespace telemetry {

struct NetTrackerDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;  // "telemetry::NetTracker"
};

inline const std::shared_ptr<quelt::log::Logger>& NetTrackerLog() {
  return NetTrackerDiag::s_logger;
}

}  // namespace telemetry
