// kv7orsku with the real daemon: with the user-session manager on, the agent at its own path,
// run as the console user as launchd would run it, connects; the daemon notes it ready for that
// user and receives its location report, and the daemon's stop ends the agent with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "aclMgr/aclMgr.h"
#include "daemonFixture.h"

namespace telemetry::testing {
namespace {

constexpr const char* kTrace = "[Log]\nLogLevel = \"trace\"\nConsoleLogLevel = \"trace\"\n";
constexpr std::chrono::seconds kWait(10);
// "daemon" (uid 1) is at the console.
constexpr uid_t kConsoleUid = 1;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

class OrskuDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the agent is trusted, and launchctl run, only as root: needs root";
    }
    if (::access(kSetpriv, X_OK) != 0) {
      GTEST_SKIP() << "the agent takes on the console user through " << kSetpriv;
    }
    m_daemon = InstallDaemon(m_root.Path(), kDaemon);
    m_agent = InstallProgram(m_root.Path(), g_tlmuPath, KV7ORSKU_PATH);
    // launchctl notes nothing: the test starts the agent itself.
    WriteScript(m_root.Under("/bin/launchctl"), "exit 0\n");
    WriteStartLines(m_root.Path(), {R"({"kind":"sc.consoleUser","user":"daemon"})"});
    // The console user reaches the configuration and the sockets under the root, and has a
    // temporary folder of its own.
    ::chmod(m_root.Path().c_str(), 0755);
    m_tmp = m_root.Path() + "/usertmp";
    MakeFolders(m_tmp, 0700);
    ASSERT_EQ(::chown(m_tmp.c_str(), kConsoleUid, kConsoleUid), 0);
  }

  std::string m_daemon;
  std::string m_agent;
  std::string m_tmp;
};

TEST_F(OrskuDaemonTest, TheAgentConnectsReportsAndEndsWithTheDaemon) {
  ChildProcess daemon(
      m_daemon,
      {"-c", ConfigFolder(std::string(kTrace) + "[SessionEventSource]\nEnabled = true\n")},
      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Start user session monitor successfully.")) << daemon.Output();

  const std::string uid = std::to_string(kConsoleUid);
  ChildProcess agent(kSetpriv,
                     {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", m_agent, "-c",
                      m_root.Path() + "/conf"},
                     {{"TMPDIR", m_tmp}});
  EXPECT_TRUE(daemon.WaitForOutput(
      "Session monitor of user daemon is ready on stream internal#kv7orsku#", kWait))
      << daemon.Output() << agent.Output();
  // Its location report, unasked, right after the connection.
  EXPECT_TRUE(daemon.WaitForOutput("Received a message from client internal#kv7orsku#", kWait))
      << daemon.Output();

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kWait), 0) << daemon.Output();
  EXPECT_EQ(agent.Wait(kWait), 0) << agent.Output();
  // The agent's own lock, in its user's folder.
  struct stat info {};
  ASSERT_EQ(::stat((m_tmp + "/kv7orsku_1.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kConsoleUid);
}

// Started with descriptors 0, 1 and 2 closed, it runs on /dev/null there and still connects.
TEST_F(OrskuDaemonTest, TheAgentWithItsDescriptorsClosedConnects) {
  ChildProcess daemon(
      m_daemon,
      {"-c", ConfigFolder(std::string(kTrace) + "[SessionEventSource]\nEnabled = true\n")},
      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Start user session monitor successfully.")) << daemon.Output();
  const std::string uid = std::to_string(kConsoleUid);
  ChildProcess agent(kSetpriv,
                     {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", m_agent, "-c",
                      m_root.Path() + "/conf"},
                     {{"TMPDIR", m_tmp}}, ChildProcess::Session::kShared,
                     ChildProcess::Standard::kClosed);
  EXPECT_TRUE(daemon.WaitForOutput(
      "Session monitor of user daemon is ready on stream internal#kv7orsku#", kWait))
      << daemon.Output();
  EXPECT_EQ(StandardTargets(agent.Pid()),
            (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kWait), 0) << daemon.Output();
  EXPECT_EQ(agent.Wait(kWait), 0);
}

}  // namespace
}  // namespace telemetry::testing
