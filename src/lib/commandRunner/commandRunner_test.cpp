#include "commandRunner/commandRunner.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testSupport/testRoot.h"

namespace telemetry {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

quelt::expected<CommandResult, TlmStatus> Shell(const std::string& script,
                                                milliseconds timeout = milliseconds(10000)) {
  return CommandRunner::Run({"/bin/sh", "-c", script}, timeout);
}

TEST(CommandRunner, ReturnsOutputAndExitStatus) {
  struct Case {
    const char* name;
    std::string script;
    std::string output;
    int exitCode;
  };
  const std::string big(5000, 'x');
  const Case cases[] = {
      {"nothing written", "exit 0", "", 0},
      {"exit status 3", "printf 'done\\n'; exit 3", "done\n", 3},
      {"more than one block", "printf '%5000s' '' | tr ' ' x", big, 0},
      {"bytes kept as written", "printf 'a\\0b\\r\\n'", std::string("a\0b\r\n", 5), 0},
      {"status 255", "exit 255", "", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Shell(c.script);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->output, c.output);
    EXPECT_EQ(result->exitCode, c.exitCode);
  }
}

// The program waits until the sink has had its first line: collected to its end, the run would
// only see it after the program's own bound.
TEST(CommandRunner, StreamHandsOverEachPieceAsItComes) {
  testing::TestRoot root;
  const std::string flag = root.Path() + "/seen";
  std::string pieces;
  const auto result = CommandRunner::Stream(
      {"/bin/sh", "-c",
       "echo first; i=0; while [ ! -e '" + flag + "' ] && [ $i -lt 2000 ]; do sleep 0.01; "
       "i=$((i+1)); done; [ -e '" + flag + "' ] && echo second || echo unseen"},
      milliseconds(60000), [&](std::string_view piece) {
        pieces.append(piece);
        if (pieces.find("first\n") != std::string::npos) {
          testing::WriteFile(flag, "");
        }
      });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_EQ(result->output, "");
  EXPECT_EQ(pieces, "first\nsecond\n");
}

TEST(CommandRunner, LargeOutputIsCollectedWhole) {
  const auto result = Shell("head -c 3000000 /dev/zero");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, std::string(3000000, '\0'));
  EXPECT_EQ(result->exitCode, 0);
}

TEST(CommandRunner, ProgramEndedBySignalNeverReportsSuccess) {
  const auto terminated = Shell("printf partial; kill -TERM $$");
  ASSERT_TRUE(terminated.has_value());
  EXPECT_EQ(terminated->output, "partial");
  EXPECT_EQ(terminated->exitCode, 128 + SIGTERM);

  const auto killed = Shell("kill -KILL $$");
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exitCode, 128 + SIGKILL);
}

TEST(CommandRunner, ArgumentsReachTheProgramUninterpreted) {
  testing::TestRoot root;
  const std::string marker = root.Path() + "/injected";
  const std::vector<quelt::PlatformString> command = {
      "/usr/bin/printf", "%s|", "a b", "$(touch " + marker + ")", "; touch " + marker, "*"};
  const auto result = CommandRunner::Run(command);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "a b|$(touch " + marker + ")|; touch " + marker + "|*|");
  EXPECT_TRUE(testing::ReadFile(marker).empty());
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(CommandRunner, FakeToolUnderTheFixedRoot) {
  testing::TestRoot root;
  testing::WriteScript(root.Under("/usr/sbin/system_profiler"),
                       "echo \"args: $*\"\necho warning >&2\nexit 4");
  const auto result =
      CommandRunner::Run({root.Under("/usr/sbin/system_profiler"), "SPHardwareDataType", "-json"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "args: SPHardwareDataType -json\n");
  EXPECT_EQ(result->exitCode, 4);
}

TEST(CommandRunner, ProgramThatCannotStartIsAnError) {
  testing::TestRoot root;
  testing::WriteFile(root.Under("/bin/not-executable"), "#!/bin/sh\necho hi\n", 0644);
  const std::vector<std::vector<quelt::PlatformString>> commands = {
      {},
      {""},
      {root.Under("/bin/missing")},
      {root.Under("/bin/not-executable")},
      {root.Path()},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.empty() ? "<none>" : command.front());
    const auto result = CommandRunner::Run(command);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TlmStatus::Unexpected);
  }
}

TEST(CommandRunner, StandardInputIsEmpty) {
  const auto result = Shell("cat; echo end");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "end\n");
}

TEST(CommandRunner, ProgramThatNeverEndsIsKilledAtTheTimeout) {
  const auto start = steady_clock::now();
  const auto result = Shell("printf started; exec sleep 30", milliseconds(300));
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TlmStatus::Timeout);
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(5000));
}

TEST(CommandRunner, TimeoutAlsoEndsChildrenThatHoldTheOutput) {
  testing::TestRoot root;
  const std::string pidFile = root.Path() + "/grandchild";
  // The program exits at once, but a child of its own keeps the output open.
  const auto result =
      Shell("sleep 30 & echo $! > '" + pidFile + "'; echo left", milliseconds(300));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TlmStatus::Timeout);
  const pid_t grandchild = std::stoi(testing::ReadFile(pidFile));
  // Killed with the process group; it may linger as a zombie of init for a moment.
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  bool gone = false;
  while (!gone && steady_clock::now() < deadline) {
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  EXPECT_TRUE(gone);
}

TEST(CommandRunner, ProgramStartsWithDefaultSignalsWhateverTheCallerBlocks) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previousPipe), 0);

  const auto terminated = Shell("kill -TERM $$; echo survived");
  const auto piped = Shell("kill -PIPE $$; echo survived");

  sigaction(SIGPIPE, &previousPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  ASSERT_TRUE(terminated.has_value());
  EXPECT_EQ(terminated->exitCode, 128 + SIGTERM);
  EXPECT_EQ(terminated->output, "");
  ASSERT_TRUE(piped.has_value());
  EXPECT_EQ(piped->exitCode, 128 + SIGPIPE);
  EXPECT_EQ(piped->output, "");
}

}  // namespace
}  // namespace telemetry
