/*
 * Returns constants without asking the system, so no setup is needed before a call.
 */
#include "misc/serverUtil.h"

namespace telemetry::serverUtil {

bool HasTorvaneProtocolProvider() noexcept {
  return false;
}

bool IsTerminalServer() noexcept {
  return false;
}

bool IsSingleUserTS() noexcept {
  return true;
}

}  // namespace telemetry::serverUtil
