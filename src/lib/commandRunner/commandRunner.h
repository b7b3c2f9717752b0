// Runs one of the platform's command-line tools and collects what it prints (the daemon's face of
// quelt::ChildProcess: its results are TlmStatus values and shell-style exit codes).
//
// Contract:
//  1. No shell is involved. `command[0]` is the absolute path of the program (callers form
//     built-in tool paths through quelt::FixedPath) and the remaining entries are its arguments,
//     passed unchanged; nothing in them is expanded, split or interpreted. The environment is
//     the daemon's own.
//  2. Standard output is collected byte for byte; standard input reads /dev/null, standard
//     error is the daemon's own. The child runs in a process group of its own, with the default
//     signal dispositions and an empty signal mask, whatever the calling thread had.
//  3. The result holds the output and the exit code when the program ran to its end:
//     `exitCode` is the program's exit status (0 to 255); a program ended by a signal reports
//     128 plus the signal's number (never 0), as a shell would.
//  4. Failures: `Unexpected` when the program cannot be started (missing, not executable, no
//     descriptors or processes left) or its output exceeds kMaxOutputBytes; `Timeout` when it
//     has not finished within the time given. In both late cases the whole process group is
//     killed and reaped before Run returns, so no child is left behind and no queue waits
//     longer than the time given (plus the moment the kill takes).
//  5. Run keeps no state and may be called from any thread at once; it blocks the calling
//     thread for as long as the program runs, up to the time given.
//  6. Stream is Run for a program that talks as it works: each piece of its standard output
//     goes to `sink` as soon as it is read, on the calling thread, and nothing is collected
//     (the result's output stays empty, and no amount of output is too much).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

struct CommandResult {
  quelt::PlatformString output;  // everything the program wrote to its standard output
  int32_t exitCode = 0;          // exit status, or 128 + signal number
};

class CommandRunner {
 public:
  // The longest a command may run unless the caller says otherwise.
  static constexpr std::chrono::milliseconds kDefaultTimeout{std::chrono::seconds(60)};
  // The most output kept; a program that writes more is ended and reported as a failure.
  static constexpr size_t kMaxOutputBytes = size_t{64} << 20;

  static quelt::expected<CommandResult, TlmStatus> Run(
      const std::vector<quelt::PlatformString>& command,
      std::chrono::milliseconds timeout = kDefaultTimeout);

  static quelt::expected<CommandResult, TlmStatus> Stream(
      const std::vector<quelt::PlatformString>& command, std::chrono::milliseconds timeout,
      const std::function<void(std::string_view)>& sink);
};

}  // namespace telemetry
