// The programs started with descriptors 0, 1 and 2 closed, as a parent that closed them before
// exec leaves them: each runs on /dev/null there, and no descriptor it opens is taken for its
// standard input or output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemonFixture.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kDevNull = {"/dev/null", "/dev/null", "/dev/null"};

// Without a daemon brindle still reads its port; with input on /dev/null the port has ended.
TEST_F(DaemonTest, BrindleWithItsDescriptorsClosedEnds) {
  ChildProcess brindle(BRINDLE_PATH, {}, Environment(), ChildProcess::Session::kShared,
                       ChildProcess::Standard::kClosed);
  EXPECT_EQ(brindle.Wait(30s), 0);
}

TEST_F(DaemonTest, TheDaemonWithItsDescriptorsClosedLogsToItsFileAndStops) {
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder()}, Environment(),
                      ChildProcess::Session::kShared, ChildProcess::Standard::kClosed);
  const auto logged = [&](const std::string& text) {
    for (const auto& file : LogFiles()) {
      if (ReadFile(file.string()).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!logged("Started TlmApp") && std::chrono::steady_clock::now() < deadline &&
         !daemon.Wait(0ms)) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(logged("Started TlmApp"));
  EXPECT_EQ(StandardTargets(daemon.Pid()), kDevNull);
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0);
  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  // The console's lines went to /dev/null, not into the log file.
  EXPECT_FALSE(logged("info: Press Ctrl+C"));
  EXPECT_EQ(ReadLines(files[0]).back(), "## Closing log.");
}

}  // namespace
}  // namespace telemetry::testing
