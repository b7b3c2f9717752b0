// Running the platform's tools: launches, outputs, exit statuses, bounds and prepared runs.
#include "Common/commandRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::CommandRunner;
using telemetry::testing::ReadFile;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using telemetry::testing::WriteScript;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Clock = std::chrono::steady_clock;

class CommandRunnerTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = m_root.Path() + "/" + name;
    WriteScript(path, body);
    return path;
  }
  // Whether the process whose id the file holds has ended (a signal takes a moment to land),
  // or is a zombie that its new parent has not reaped yet.
  static bool Gone(const std::string& pidFile) {
    const std::string text = ReadFile(pidFile);
    if (text.empty()) {
      return false;
    }
    const int pid = std::stoi(text);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
      }
      const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(CommandRunnerTest, AMissingProgramIsAFailedLaunchWithoutALogLine) {
  CommandRunner runner;
  EXPECT_FALSE(runner.run(m_root.Path() + "/nope", std::vector<std::string>{"x"}));
  ASSERT_TRUE(runner.error());
  EXPECT_EQ(runner.error()->code, ENOENT);
  EXPECT_FALSE(runner.exitCode());
  EXPECT_FALSE(runner.stdOut());
  EXPECT_THAT(m_log.lines(), IsEmpty());
  EXPECT_EQ(runner.name(), "Unknown Command");
}

TEST_F(CommandRunnerTest, StatusAndBothOutputsAreKeptByteForByte) {
  const std::string tool = Script("tool", "printf 'one\\n two \\n'\nprintf 'err' >&2\nexit 3\n");
  CommandRunner runner;
  EXPECT_TRUE(runner.run(tool, std::nullopt));
  EXPECT_EQ(runner.exitCode(), 3);
  EXPECT_EQ(runner.stdOut(), "one\n two \n");
  EXPECT_EQ(runner.stdErr(), "err");
  EXPECT_FALSE(runner.error());
}

TEST_F(CommandRunnerTest, ArgumentsArePassedOneByOneUnchangedAndStdinIsEmpty) {
  // `cat` would wait for the host's own input if the child inherited it.
  const std::string tool = Script("args", "echo $#\nfor a in \"$@\"; do echo \"[$a]\"; done\ncat\n");
  CommandRunner runner;
  runner.setTimeLimit(std::chrono::seconds(20));
  EXPECT_TRUE(runner.run(tool, std::vector<std::string>{"a b", "", "$HOME", "*"}));
  EXPECT_EQ(runner.stdOut(), "4\n[a b]\n[]\n[$HOME]\n[*]\n");
  EXPECT_TRUE(runner.run(tool, std::nullopt));
  EXPECT_EQ(runner.stdOut(), "0\n");
}

TEST_F(CommandRunnerTest, SeveralHundredKilobytesOnBothStreamsComplete) {
  const std::string tool = Script(
      "loud", "head -c 512000 /dev/zero | tr '\\0' o\nhead -c 512000 /dev/zero | tr '\\0' e >&2\n");
  CommandRunner runner;
  EXPECT_TRUE(runner.run(tool, std::nullopt));
  EXPECT_EQ(runner.exitCode(), 0);
  EXPECT_EQ(runner.stdOut(), std::string(512000, 'o'));
  EXPECT_EQ(runner.stdErr(), std::string(512000, 'e'));
}

TEST_F(CommandRunnerTest, AChildEndedByASignalReportsTheSignal) {
  const std::string tool = Script("killed", "kill -9 $$\n");
  CommandRunner runner;
  EXPECT_TRUE(runner.run(tool, std::nullopt));
  EXPECT_EQ(runner.exitCode(), SIGKILL);
}

TEST_F(CommandRunnerTest, AHungChildIsEndedWithWhatItStartedAndTheRunFails) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::string pids = m_root.Path() + "/pid";
  const Case cases[] = {
      // Ignores the terminate request: killed after the grace.
      {"stubborn", "echo $$ > " + pids + "\ntrap '' TERM\nwhile :; do sleep 1; done\n"},
      // Ends at once but leaves a child holding its output open.
      {"leaver", "sleep 30 &\necho $! > " + pids + "\nexit 0\n"},
  };
  for (const Case& c : cases) {
    const std::string tool = Script(c.name, c.body);
    CommandRunner runner;
    runner.setTimeLimit(std::chrono::milliseconds(300));
    ASSERT_TRUE(runner.run(Script("first", "printf kept\n"), std::nullopt));
    const auto start = Clock::now();
    EXPECT_FALSE(runner.run(tool, std::nullopt)) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.name;
    ASSERT_TRUE(runner.error()) << c.name;
    EXPECT_EQ(runner.error()->code, ETIMEDOUT) << c.name;
    EXPECT_EQ(runner.stdOut(), "kept") << c.name;
    EXPECT_TRUE(Gone(pids)) << c.name;
  }
}

TEST_F(CommandRunnerTest, APreparedRunnerHandsItsOutputToTheCallbackAndExitsOnce) {
  const std::string tool = Script("chunks", "echo a\necho b\necho err >&2\nexit 4\n");
  std::string chunks;
  int ends = 0;
  int exits = 0;
  bool exitedAtExit = false;
  std::optional<int32_t> codeAtExit;
  CommandRunner runner(
      tool, {},
      [&](std::string_view chunk) {
        chunks.append(chunk);
        ends += chunk.empty() ? 1 : 0;
      },
      nullptr,
      [&](CommandRunner& self) {
        ++exits;
        exitedAtExit = self.exited();
        codeAtExit = self.exitCode();
      });
  EXPECT_EQ(runner.name(), "chunks");
  EXPECT_TRUE(runner.run());
  EXPECT_EQ(chunks, "a\nb\n");
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(runner.stdOut());
  EXPECT_EQ(runner.stdErr(), "err\n");
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(exitedAtExit);
  EXPECT_EQ(codeAtExit, 4);
  // Launched once only; a later stop does nothing.
  EXPECT_FALSE(runner.run());
  runner.stop();
  EXPECT_EQ(exits, 1);
}

TEST_F(CommandRunnerTest, APreparedLaunchThatFailsIsLogged) {
  CommandRunner runner(m_root.Path() + "/missing-tool", {});
  EXPECT_FALSE(runner.run());
  EXPECT_FALSE(runner.exited());
  EXPECT_THAT(m_log.lines(),
              ElementsAre("error: Could not launch missing-tool. Error: No such file or "
                          "directory"));
  runner.stop();
}

TEST_F(CommandRunnerTest, RunInReturnsOnceLaunchedAndTheQueueWaitsForTheEnd) {
  const std::string flag = m_root.Path() + "/go";
  const std::string tool =
      Script("waiter", "while [ ! -e " + flag + " ]; do sleep 0.01; done\necho done\n");
  dispatch_queue_t queue = dispatch_queue_create("runner-test", nullptr);
  std::promise<std::string> finished;
  CommandRunner runner(tool, {}, nullptr, nullptr, [&](CommandRunner& self) {
    finished.set_value(self.stdOut().value_or("<none>"));
  });
  EXPECT_TRUE(runner.runIn(queue));
  EXPECT_FALSE(runner.exited());
  WriteFile(flag, "");
  auto result = finished.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), "done\n");
  EXPECT_TRUE(runner.exited());
  dispatch_sync_f(queue, nullptr, [](void*) {});
  dispatch_release(queue);
}

TEST_F(CommandRunnerTest, StopEndsAChildWaitingOnAQueueAndItsExitIsReportedOnce) {
  const std::string tool = Script("forever", "exec sleep 30\n");
  dispatch_queue_t queue = dispatch_queue_create("runner-stop", nullptr);
  std::atomic<int> exits{0};
  std::promise<void> reported;
  auto runner = std::make_unique<CommandRunner>(tool, std::vector<std::string>{}, nullptr, nullptr,
                                                [&](CommandRunner&) {
                                                  ++exits;
                                                  reported.set_value();
                                                });
  ASSERT_TRUE(runner->runIn(queue));
  const auto start = Clock::now();
  runner->stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(runner->exited());
  EXPECT_EQ(runner->exitCode(), SIGTERM);
  runner->stop();
  ASSERT_EQ(reported.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(exits.load(), 1);
  // Once its exit is reported the runner may go; the queue does not touch it again.
  runner.reset();
  dispatch_sync_f(queue, nullptr, [](void*) {});
  dispatch_release(queue);
}

}  // namespace
