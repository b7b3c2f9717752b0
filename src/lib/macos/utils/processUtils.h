// Facts of a running process: its owner, executable and start time.
//
// Contract:
//  1. Every call reads the kernel's process table afresh; nothing is cached or logged.
//  2. Failures are values: `Unexpected` when the process record cannot be read (no such
//     process, no permission); `GetProcessPath` gives `NotFound` for a process that runs
//     without an executable (a kernel thread, a zombie); `GetProcessImageName` also gives
//     `OutOfMemory` when the buffer for the argument area cannot be had and `InvalidLength`
//     when that area is too short to hold the executable path.
//  3. `GetProcessImageName` asks for the executable path first and falls back to the path at
//     the start of the process's argument area when the kernel gives none.
//  4. Start times are cut to whole milliseconds (see timePoint.h).
//  5. `ListAllProcessIds` lists every process id of the system, in no particular order; a
//     process may end or start while it lists.
//  6. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "macos/utils/timePoint.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::macos {

// The parent and the effective owner of a process, as the kernel's short process record gives
// them.
struct ProcessShortInfo {
  pid_t ppid = 0;
  uid_t uid = 0;
};

class ProcessUtils {
 public:
  static quelt::expected<std::vector<pid_t>, TlmStatus> ListAllProcessIds();
  static quelt::expected<ProcessShortInfo, TlmStatus> GetProcessShortInfo(pid_t pid);
  // The executable path as the kernel records it (no fallback to the argument area).
  static quelt::expected<quelt::PlatformString, TlmStatus> GetProcessPath(pid_t pid);
  // The effective user id of the process.
  static quelt::expected<uid_t, TlmStatus> GetProcessUid(pid_t pid);
  static quelt::expected<quelt::PlatformString, TlmStatus> GetProcessImageName(pid_t pid);
  static quelt::expected<SystemTimePoint, TlmStatus> GetProcessStartTime(pid_t pid);
};

}  // namespace telemetry::macos
