/*
 * Runs small /bin/sh scripts through ChildProcess and checks the captured text, the end notices,
 * the exit status and the launch errors. Each script is started by Start, then drained, and then
 * either waited for or ended. The 30-second deadlines are only upper bounds, as draining returns
 * as soon as the streams close.
 */
#include "base/childProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <string>

namespace quelt {
namespace {

using std::chrono::milliseconds;

ChildProcess Start(const std::string& script, ChildStreams streams) {
  auto child = ChildProcess::Spawn({"/bin/sh", "-c", script}, streams);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// Standard error comes back only when asked for, and each captured stream tells its end once.
TEST(ChildProcess, CapturesTheStreamsAskedForAndTellsEachEndOnce) {
  for (const ChildStreams streams : {ChildStreams::Output, ChildStreams::OutputAndError}) {
    const bool withError = streams == ChildStreams::OutputAndError;
    SCOPED_TRACE(withError ? "output and error" : "output");
    ChildProcess child = Start("printf out; printf err >&2", streams);
    std::string out;
    std::string err;
    int outEnds = 0;
    int errEnds = 0;
    const auto drained = child.Drain(
        ChildProcess::Clock::now() + std::chrono::seconds(30),
        [&](std::string_view piece) {
          out.append(piece);
          outEnds += piece.empty() ? 1 : 0;
          return true;
        },
        [&](std::string_view piece) {
          err.append(piece);
          errEnds += piece.empty() ? 1 : 0;
          return true;
        });
    EXPECT_EQ(drained.end, ChildProcess::DrainEnd::Ended);
    EXPECT_EQ(out, "out");
    EXPECT_EQ(outEnds, 1);
    // With Output alone the script's "err" goes to the test's own standard error, and the second
    // sink is never called.
    EXPECT_EQ(err, withError ? "err" : "");
    EXPECT_EQ(errEnds, withError ? 1 : 0);
    const auto ended = child.WaitForExit(ChildProcess::Clock::now() + std::chrono::seconds(30));
    ASSERT_EQ(ended.how, ChildProcess::Exit::Reaped);
    EXPECT_TRUE(WIFEXITED(ended.status));
  }
}

// A sink that refuses leaves the child running; ending it reaps it under the reaping lock,
// with the kill after the grace for a child that ignores the request to terminate.
TEST(ChildProcess, ARefusedStreamLeavesTheChildForEndToKillAndReap) {
  // The "ready" line is printed after the trap is set, so once Drain has seen it the shell is sure
  // to ignore SIGTERM. The sleep inherits the ignored signal, so the loop outlasts the grace.
  ChildProcess child = Start("trap '' TERM; echo ready; while :; do sleep 1; done",
                             ChildStreams::Output);
  std::mutex lock;
  bool reaped = false;
  child.SetReapLock(&lock, &reaped);
  const auto drained =
      child.Drain(ChildProcess::Clock::now() + std::chrono::seconds(30),
                  [](std::string_view piece) { return piece.empty(); }, {});
  EXPECT_EQ(drained.end, ChildProcess::DrainEnd::Refused);
  EXPECT_FALSE(reaped);
  const auto ended = child.End(milliseconds(100));
  ASSERT_EQ(ended.how, ChildProcess::Exit::Reaped);
  EXPECT_TRUE(WIFSIGNALED(ended.status));
  // SIGKILL rather than SIGTERM shows that the grace ran out and the second signal ended the
  // shell.
  EXPECT_EQ(WTERMSIG(ended.status), SIGKILL);
  EXPECT_TRUE(reaped);
}

TEST(ChildProcess, ALaunchThatCannotStartAnswersItsError) {
  // The first two are refused before any pipe is opened; the third gets its ENOENT from the launch
  // itself.
  EXPECT_EQ(ChildProcess::Spawn({}, ChildStreams::Output).error(), ENOENT);
  EXPECT_EQ(ChildProcess::Spawn({""}, ChildStreams::Output).error(), ENOENT);
  EXPECT_EQ(ChildProcess::Spawn({"/nonexistent/tool"}, ChildStreams::Output).error(), ENOENT);
}

}  // namespace
}  // namespace quelt
