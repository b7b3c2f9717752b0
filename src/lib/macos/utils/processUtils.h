// Facts of a running process: its owner, executable and start time.
//
// Contract:
//  1. Every call reads the kernel's process table afresh; nothing is cached or logged.
//  2. Failures are values: `Unexpected` when the process record cannot be read (no such
//     process, no permission); `GetProcessImageName` also gives `OutOfMemory` when the buffer
//     for the argument area cannot be had and `InvalidLength` when that area is too short to
//     hold the executable path.
//  3. `GetProcessImageName` asks for the executable path first and falls back to the path at
//     the start of the process's argument area when the kernel gives none.
//  4. Start times are cut to whole milliseconds (see timePoint.h).
//  5. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include "base/expected.h"
#include "base/platformString.h"
#include "macos/utils/timePoint.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::macos {

class ProcessUtils {
 public:
  // The effective user id of the process.
  static quelt::expected<uid_t, TlmStatus> GetProcessUid(pid_t pid);
  static quelt::expected<quelt::PlatformString, TlmStatus> GetProcessImageName(pid_t pid);
  static quelt::expected<SystemTimePoint, TlmStatus> GetProcessStartTime(pid_t pid);
};

}  // namespace telemetry::macos
