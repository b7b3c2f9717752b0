// Joining a process-wide diagnostic logger to the owner's logger group.
//
// The protocol's and the remote server family's loggers exist from program start without
// sinks; the first instance of their class that is given a logger group adds them to it.
#pragma once

#include <memory>

#include "log/logger.h"
#include "log/loggerGroup.h"

namespace telemetry {

// Adds `logger` to `group` (when there is one); a logger that already belongs to another
// group stays there, as adding it would throw. True when it was added.
bool JoinLoggerGroup(const std::shared_ptr<quelt::log::LoggerGroup>& group,
                     const std::shared_ptr<quelt::log::Logger>& logger);

}  // namespace telemetry
