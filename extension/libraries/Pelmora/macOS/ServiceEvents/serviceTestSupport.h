// For the service source's tests: a test that captures the module's log lines, and launchctl
// and dscl as small scripts at their fixed paths under a test's TLM_ROOT,
// answering from files in <root>/state:
//   users                 what dscl lists ("name uid" lines)
//   <domain>.list         a listing of launchctl ("system" or a uid)
//   <domain>.<label>      the listing of one job
//   fail / hang           while present, every launchctl exits 1 / hangs
// Every launchctl call is appended to <root>/state/calls, one line of arguments each; a job file
// that does not exist makes launchctl exit 113, as it does for an unknown label.
#pragma once

#include <gtest/gtest.h>
#include <oslog/Control.h>

#include <string>
#include <vector>

#include "testSupport/testRoot.h"

namespace Pelmora::testing {

// Keeps every line the module logs during the test, and writes none.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::oslog::control::Reset();
    platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
    platform::oslog::control::StartCapture();
  }
  void TearDown() override { platform::oslog::control::Reset(); }
  static std::vector<std::string> Logged() {
    std::vector<std::string> lines;
    for (const auto& entry : platform::oslog::control::Captured()) {
      lines.push_back(entry.message);
    }
    return lines;
  }
};

inline void WriteFakeServiceTools(const telemetry::testing::TestRoot& root) {
  telemetry::testing::WriteScript(root.Under("/usr/bin/dscl"),
                                  "cat \"$TLM_ROOT/state/users\"\n");
  telemetry::testing::WriteScript(
      root.Under("/bin/launchctl"),
      "s=\"$TLM_ROOT/state\"\n"
      "printf '%s\\n' \"$*\" >> \"$s/calls\"\n"
      "[ -f \"$s/hang\" ] && exec sleep 30\n"
      "[ -f \"$s/fail\" ] && exit 1\n"
      "if [ \"$1\" = asuser ]; then d=\"$2\"; shift 3; else d=system; fi\n"
      "if [ $# -ge 2 ]; then [ -f \"$s/$d.$2\" ] || exit 113; cat \"$s/$d.$2\"; exit 0; fi\n"
      "cat \"$s/$d.list\"\n");
}

// A launchctl listing with its header line.
inline std::string Listing(const std::vector<std::string>& lines) {
  std::string text = "PID\tStatus\tLabel\n";
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

}  // namespace Pelmora::testing
