// The per-user session agents' manager in the running daemon: launchctl (a fake that notes its
// arguments) loads the agent for the console user once the session monitor runs and unloads it
// at the stop; a test agent at the agent's path shakes hands, becomes ready and sends its own
// message; a peer anywhere else is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "aclMgr/aclMgr.h"
#include "daemonFixture.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

constexpr const char* kTrace = "[Log]\nLogLevel = \"trace\"\nConsoleLogLevel = \"trace\"\n";
constexpr std::chrono::seconds kPromptExit(10);
constexpr std::chrono::seconds kWait(10);
// "daemon" (uid 1) is at the console.
constexpr const char* kConsoleUid = "1";

class UserSessionDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the agent is trusted, and launchctl run, only as root: needs root";
    }
    // The console user's agent reaches the socket under the root.
    ::chmod(m_root.Path().c_str(), 0755);
    m_daemon = InstallDaemon(m_root.Path(), kDaemon);
    m_launchctlLog = m_root.Path() + "/launchctl.log";
    WriteScript(m_root.Under("/bin/launchctl"), "echo \"$*\" >> '" + m_launchctlLog + "'\n");
    WriteStartLines(m_root.Path(), {R"({"kind":"sc.consoleUser","user":"daemon"})"});
  }
  std::string Launchctl(const std::string& verb) const {
    return "asuser " + std::string(kConsoleUid) + " " + m_root.Under("/bin/launchctl") + " " +
           verb + " -w " + m_root.Under("/Library/LaunchAgents/com.kv7.kv7orsku.plist");
  }
  bool Launched(const std::string& line) const {
    return ReadFile(m_launchctlLog).find(line + "\n") != std::string::npos;
  }

  std::string m_daemon;
  std::string m_launchctlLog;
};

TEST_F(UserSessionDaemonTest, TheConsoleUsersAgentIsLoadedServedAndUnloaded) {
  const std::string agentPath = InstallProgram(m_root.Path(), g_tlmuPath, AGENT_CHANNEL_TEST_AGENT);
  ChildProcess daemon(
      m_daemon,
      {"-c", ConfigFolder(std::string(kTrace) + "[SessionEventSource]\nEnabled = true\n")},
      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Start user session monitor successfully.")) << daemon.Output();
  EXPECT_TRUE(Launched(Launchctl("load"))) << ReadFile(m_launchctlLog);

  // The agent, as the console user, with a message of its own once ready.
  ChildProcess agent(agentPath, {"--user", kConsoleUid, "--send", R"({"location":"allowed"})"});
  ASSERT_TRUE(agent.WaitForOutput("start 0", kWait)) << agent.Output() << daemon.Output();
  EXPECT_TRUE(agent.WaitForOutput("sent 0", kWait)) << agent.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Send back a handshake rsp with serverId."));
  EXPECT_TRUE(
      daemon.WaitForOutput("Session monitor of user daemon is ready on stream "
                           "internal#kv7orsku#"))
      << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Received a message from client internal#kv7orsku#"))
      << daemon.Output();

  // Anywhere but at the agent's path, the same program is refused.
  const std::string strangerPath =
      InstallProgram(m_root.Path(), g_brindlePath, AGENT_CHANNEL_TEST_AGENT);
  ChildProcess stranger(strangerPath, {"--user", kConsoleUid});
  EXPECT_TRUE(stranger.WaitForOutput("start 1", kWait)) << stranger.Output();
  EXPECT_TRUE(
      stranger.WaitForOutput("Failed to connect to server with error: AccessDenied.", kWait))
      << stranger.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Access is denied on non-signed stream: internal#kv7orsku#"));

  // The daemon's stop closes the agent's stream and unloads the agent.
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kPromptExit), 0) << daemon.Output();
  EXPECT_EQ(agent.Wait(kWait), 0) << agent.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Stop user session monitor completed."));
  EXPECT_TRUE(Launched(Launchctl("unload"))) << ReadFile(m_launchctlLog);
}

TEST_F(UserSessionDaemonTest, AnAgentThatCannotBeTrustedEndsTheStart) {
  ::chmod(UserAgentPathUnder(m_root.Path()).c_str(), 0777);
  ChildProcess daemon(m_daemon, {"-c", ConfigFolder(kTrace)}, Environment());
  EXPECT_NE(daemon.Wait(kPromptExit), 0) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Failed to verify the codesign of the session agent",
                                   std::chrono::milliseconds(0)))
      << daemon.Output();
  EXPECT_FALSE(daemon.WaitForOutput("Started TlmApp", std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace telemetry::testing
