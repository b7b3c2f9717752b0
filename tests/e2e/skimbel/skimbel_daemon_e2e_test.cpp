// Skimbel beside the running kv7orsk in one TLM_ROOT: the screen saver's notifications of the
// console user, relayed by the agent under its own names, reach the daemon's workspace monitor,
// and those of another user go no further than the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemonFixture.h"
#include "testSupport/loginHistory.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

constexpr const char* kTrace = "[Log]\nLogLevel = \"trace\"\nConsoleLogLevel = \"trace\"\n";
constexpr const char* kFlag =
    "/Library/Application Support/Quillane/Vasq/vasq-data/cache/vasqEnabledTimestamp";

class SkimbelDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the console user runs the agent and posts as others: needs root";
    }
    // Other users' posters reach the notification folder inside the root.
    ::chmod(m_root.Path().c_str(), 0755);
  }

  // Posts `name` with the object "com.apple.screensaver" from a process of its own running as
  // `uid`; the poster's output.
  static std::string PostAs(uid_t uid, const std::string& name) {
    ChildProcess poster(POST_NOTIFICATION_PATH, {"--uid", std::to_string(uid), "--gid",
                                                 std::to_string(uid), name,
                                                 "com.apple.screensaver"});
    poster.Wait();
    return poster.Output();
  }
};

TEST_F(SkimbelDaemonTest, TheConsoleUsersScreenSaverReachesTheWorkspaceMonitorThroughTheAgent) {
  // root, who runs the agent, is at the console.
  WriteLoginHistory(m_root.Path(), {{kBootRecord, "reboot", "~", 1000},
                                    {kLoginRecord, "root", "console", 1100}});
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder(std::string(kTrace) +
                                                   "[MacWSMonitor]\nEnabled = true\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Registered for com.vasqd.Skimbel.screensaver.didstart."))
      << daemon.Output();

  WriteFile(m_root.Under(kFlag), "1700000000");
  ChildProcess agent(SKIMBEL_PROGRAM, {}, Environment());
  ASSERT_TRUE(agent.WaitForOutput("Skimbel start running.")) << agent.Output();

  // Another user's screen saver is not relayed; the console user's, posted after it, is. The
  // agent's observers exist once a post reaches two processes (the daemon's and the agent's).
  ASSERT_TRUE(WaitFor([] {
    return PostAs(65534, "com.apple.screensaver.didstart").find("posted to 2 observers") !=
           std::string::npos;
  })) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("Refused com.apple.screensaver.didstart from uid 65534"))
      << agent.Output();
  EXPECT_NE(PostAs(0, "com.apple.screensaver.didstop").find("posted to 2 observers"),
            std::string::npos);
  EXPECT_TRUE(daemon.WaitForOutput("Publishing event com.vasqd.Skimbel.screensaver.didstop"))
      << daemon.Output() << agent.Output();
  EXPECT_NE(PostAs(0, "com.apple.screensaver.didstart").find("posted to 2 observers"),
            std::string::npos);
  EXPECT_TRUE(daemon.WaitForOutput("Publishing event com.vasqd.Skimbel.screensaver.didstart"))
      << daemon.Output() << agent.Output();
  EXPECT_TRUE(WaitForLines(daemon, "Publishing event com.vasqd.Skimbel.screensaver", 2));
  EXPECT_FALSE(WaitForLines(daemon, "Publishing event com.vasqd.Skimbel.screensaver", 3,
                            std::chrono::seconds(0)))
      << daemon.Output();
  // Nothing but the agent posts the relayed names: the daemon dropped no one.
  EXPECT_EQ(daemon.Output().find("who is not a console user"), std::string::npos)
      << daemon.Output();

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(std::chrono::seconds(10)), 0) << daemon.Output();
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.WaitForOutput("Skimbel stop running")) << agent.Output();
}

}  // namespace
}  // namespace telemetry::testing
