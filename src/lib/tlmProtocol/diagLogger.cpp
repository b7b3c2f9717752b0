/*
 * Turns a missing group, a missing logger or a std::logic_error from AddLogger into false; other
 * exceptions pass to the caller.
 */
#include "tlmProtocol/diagLogger.h"

#include <stdexcept>

namespace telemetry {

bool JoinLoggerGroup(const std::shared_ptr<quelt::log::LoggerGroup>& group,
                     const std::shared_ptr<quelt::log::Logger>& logger) {
  if (!group || !logger) {
    return false;
  }
  try {
    group->AddLogger(logger);
    return true;
  } catch (const std::logic_error&) {
    return false;
  }
}

}  // namespace telemetry
