// The agents' channel between two processes, with the production peer checks on both sides:
// agent-channel-test-server (the connection server as an owner in the daemon runs it) at the
// daemon's executable path under TLM_ROOT, run as root, and agent-channel-test-agent (the
// connection client as an agent runs it) at the agents' paths. Nothing is injected: the
// programs are root's files that nobody else may write, so the code-signature stand-in trusts
// them, and each side judges the other by its socket's credentials and executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "aclMgr/aclMgr.h"
#include "testSupport/childProcess.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/testRoot.h"

namespace {

using telemetry::testing::ChildProcess;

constexpr auto kWait = std::chrono::seconds(10);
// A user that is neither root nor the test's.
constexpr const char* kOtherUser = "65534";

class AgentChannelProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the daemon's identity is root's: needs root";
    }
    telemetry::testing::PrepareMachine(m_root.Path());
    // Agents of another user must reach the sockets under the root.
    ::chmod(m_root.Path().c_str(), 0755);
  }

  // Installed once (over the machine's stand-in agent): a program that runs must keep the name
  // it was started by.
  std::string Install(const std::string& fixedPath, const std::string& built) {
    const std::string path = m_root.Path() + fixedPath;
    return m_installed.insert(path).second
               ? telemetry::testing::InstallProgram(m_root.Path(), fixedPath, built)
               : path;
  }

  // The test server at `fixedPath`, listening; `arguments` as the program takes them.
  std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& arguments,
                                            const std::string& fixedPath = telemetry::g_tlmPath) {
    auto server =
        std::make_unique<ChildProcess>(Install(fixedPath, AGENT_CHANNEL_TEST_SERVER), arguments);
    EXPECT_TRUE(server->WaitForOutput("ready", kWait)) << server->Output();
    return server;
  }
  std::unique_ptr<ChildProcess> StartAgent(const std::string& fixedPath,
                                           const std::vector<std::string>& arguments) {
    return std::make_unique<ChildProcess>(Install(fixedPath, AGENT_CHANNEL_TEST_AGENT), arguments);
  }
  static void Stop(ChildProcess& process) {
    process.Signal(SIGTERM);
    EXPECT_EQ(process.Wait(kWait), 0) << process.Output();
  }
  // The groups of the first output line that matches `pattern` (empty when none does).
  static std::vector<std::string> Line(ChildProcess& process, const std::string& pattern) {
    std::regex expression(pattern);
    for (const std::string& line : process.OutputLines()) {
      std::smatch match;
      if (std::regex_search(line, match, expression)) {
        return {match.begin(), match.end()};
      }
    }
    return {};
  }
  static size_t IndexOf(ChildProcess& process, const std::string& text) {
    auto lines = process.OutputLines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) {
        return i;
      }
    }
    return lines.size();
  }

  void ExpectDistrusted(const std::vector<std::string>& serverArguments,
                        const std::string& serverPath,
                        const std::vector<std::string>& agentArguments);

  telemetry::testing::TestRoot m_root;
  std::set<std::string> m_installed;
};

TEST_F(AgentChannelProcesses, TheAgentShakesHandsAnnouncesItselfAndAnswersTheDaemon) {
  auto server = StartServer({});
  auto agent = StartAgent(telemetry::g_tlmuPath, {"--user", kOtherUser});
  ASSERT_TRUE(agent->WaitForOutput("start 0", kWait)) << agent->Output();

  // The readiness message carries the stream's name, after the handshake.
  ASSERT_TRUE(server->WaitForOutput("message 21 internal#kv7orsku#", kWait)) << server->Output();
  std::vector<std::string> ready = Line(*server, R"(^message 21 (internal#kv7orsku#[0-9A-F-]{36}) (.*)$)");
  ASSERT_FALSE(ready.empty()) << server->Output();
  const std::string stream = ready[1];
  EXPECT_EQ(ready[2], stream);
  EXPECT_LT(IndexOf(*server, "Received a hand shake message from stream " + stream + "."),
            IndexOf(*server, "Received a monitor ready message from stream " + stream + "."));
  // The credentials are the agent's socket's: its user, not the name it chose.
  EXPECT_TRUE(server->WaitForOutput(
      "peer " + stream + " " + kOtherUser + " " + std::to_string(agent->Pid()), kWait))
      << server->Output();

  // The daemon's request, answered under its invoke id.
  ASSERT_TRUE(agent->WaitForOutput(R"(message 30 )", kWait)) << agent->Output();
  std::vector<std::string> asked = Line(*agent, R"(^message 30 (\d+) \{"query":"ssid"\}$)");
  ASSERT_FALSE(asked.empty()) << agent->Output();
  const std::string invokeId = asked[1];
  EXPECT_TRUE(server->WaitForOutput(
      "answer 31 " + invokeId + R"( {"answer":{"query":"ssid"}})", kWait))
      << server->Output();

  // The daemon stops: the agent hears of it and leaves.
  Stop(*server);
  EXPECT_TRUE(server->WaitForOutput("stopped 0", kWait));
  EXPECT_EQ(agent->Wait(kWait), 0) << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("closed", kWait));
}

TEST_F(AgentChannelProcesses, EachEndpointAdmitsItsOwnAgentOnly) {
  auto userServer = StartServer({"--endpoint", "user"});
  struct Case {
    std::string m_endpoint;
    std::string m_path;
    std::string m_name;
    int m_status;
  };
  const Case cases[] = {
      {"user", telemetry::g_brindlePath, "kv7orsku", 1},
      {"user", "/opt/kv7orsku", "kv7orsku", 1},
      {"web", telemetry::g_tlmuPath, "brindle", 1},
      {"web", telemetry::g_brindlePath, "brindle", 0},
      {"user", telemetry::g_tlmuPath, "kv7orsku", 0},
  };
  // The web-application tracker's endpoint, served by a server of its own.
  auto webServer = StartServer({"--endpoint", "web"});
  for (const Case& c : cases) {
    auto agent = StartAgent(c.m_path, {"--endpoint", c.m_endpoint, "--name", c.m_name});
    ASSERT_TRUE(agent->WaitForOutput("start " + std::to_string(c.m_status), kWait))
        << c.m_path << "\n"
        << agent->Output();
    if (c.m_status != 0) {
      EXPECT_TRUE(agent->WaitForOutput("Failed to connect to server with error: AccessDenied.",
                                       kWait))
          << agent->Output();
      EXPECT_EQ(agent->Wait(kWait), 1);
    } else {
      Stop(*agent);
    }
  }
  EXPECT_TRUE(userServer->WaitForOutput("Access is denied on non-signed stream: internal#kv7orsku#",
                                        kWait));
}

// The agent says nothing to a server that is not the daemon, and gives up the start.
void AgentChannelProcesses::ExpectDistrusted(const std::vector<std::string>& serverArguments,
                                             const std::string& serverPath,
                                             const std::vector<std::string>& agentArguments) {
  auto server = StartServer(serverArguments, serverPath);
  auto agent = StartAgent(telemetry::g_tlmuPath, agentArguments);
  EXPECT_TRUE(agent->WaitForOutput("start 1", kWait)) << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("Failed to verify server.", kWait)) << agent->Output();
  EXPECT_EQ(agent->Wait(kWait), 1);
  Stop(*server);
  EXPECT_EQ(IndexOf(*server, "Received a hand shake message"), server->OutputLines().size());
}

TEST_F(AgentChannelProcesses, AnAgentDistrustsADaemonThatIsNotRoot) {
  // At the daemon's path, but another user's; the agent is of that user too, so that it
  // trusts the socket's folder and gets as far as asking who listens there.
  ExpectDistrusted({"--user", kOtherUser}, telemetry::g_tlmPath, {"--user", kOtherUser});
}

TEST_F(AgentChannelProcesses, AnAgentDistrustsADaemonAnywhereButAtItsPath) {
  ExpectDistrusted({}, "/opt/kv7orsk", {});
}

}  // namespace
