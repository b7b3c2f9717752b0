// A program started for a test that waits on its standard input: it runs until the test closes
// that input, so that whatever observes it finds it there. Needs nothing but posix_spawn; the
// caller reaps it (waitpid).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace telemetry::testing {

struct HeldProgram {
  pid_t pid = -1;   // -1 when it could not be started
  int input = -1;   // the write end of its standard input; closing it lets the program go on
};

// Starts `command` (the program's path first) with a pipe as its standard input.
HeldProgram StartHeld(const std::vector<std::string>& command);

}  // namespace telemetry::testing
