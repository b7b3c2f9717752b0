// kv7orsku as the daemon meets it: the built agent at its own path under TLM_ROOT, the agents'
// test server at the daemon's (both root's files that nobody else may write, so each side's
// production check trusts the other), the agent's stand-ins set by its start lines and driven
// through its control socket. What the agent sends is what the server prints; what the agent
// refuses is in its exit status and its session log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "aclMgr/aclMgr.h"
#include "testSupport/childProcess.h"
#include "testSupport/controlClient.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace {

using telemetry::testing::ChildProcess;
using telemetry::testing::ControlClient;

constexpr auto kWait = std::chrono::seconds(10);
constexpr const char* kDebugLog = "[SessionLog]\nLogLevel = \"debug\"\n";

class OrskuProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the daemon's identity is root's: needs root";
    }
    telemetry::testing::PrepareMachine(m_root.Path());
    m_agent =
        telemetry::testing::InstallProgram(m_root.Path(), telemetry::g_tlmuPath, KV7ORSKU_PATH);
    m_tmp = m_root.Path() + "/usertmp";
    telemetry::testing::MakeFolders(m_tmp, 0700);
    WriteConfig(kDebugLog);
  }
  void TearDown() override {
    if (m_server) {
      m_server->Signal(SIGTERM);
      EXPECT_EQ(m_server->Wait(kWait), 0) << m_server->Output();
    }
  }

  std::string ConfigFolder() const { return m_root.Path() + "/conf"; }
  void WriteConfig(const std::string& settings) {
    // Written aside and renamed, so the agent's watch never reads half a file.
    const std::string file = ConfigFolder() + "/config/config.ini";
    telemetry::testing::WriteFile(file + ".new", settings);
    std::filesystem::rename(file + ".new", file);
  }
  void WriteStartLines(const std::vector<std::string>& lines) {
    std::string content;
    for (const std::string& line : lines) {
      content += line + "\n";
    }
    telemetry::testing::WriteFile(m_root.Path() + "/control/kv7orsku.init", content);
  }
  std::string LockPath() const { return m_tmp + "/kv7orsku_0.lock"; }

  void StartServer(const std::vector<std::string>& queries = {}) {
    std::vector<std::string> arguments;
    for (const std::string& query : queries) {
      arguments.insert(arguments.end(), {"--query", query});
    }
    m_server = std::make_unique<ChildProcess>(
        telemetry::testing::InstallProgram(m_root.Path(), telemetry::g_tlmPath,
                                           AGENT_CHANNEL_TEST_SERVER),
        arguments);
    ASSERT_TRUE(m_server->WaitForOutput("ready", kWait)) << m_server->Output();
  }
  std::unique_ptr<ChildProcess> StartAgent() {
    return std::make_unique<ChildProcess>(m_agent, std::vector<std::string>{"-c", ConfigFolder()},
                                          std::map<std::string, std::string>{{"TMPDIR", m_tmp}});
  }

  // Everything the agents wrote to their session logs so far.
  std::string SessionLogs() const {
    const std::filesystem::path folder = m_root.Under("/var/quillane/kv7orsk/sessions/logs");
    std::string all;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
  bool LogHas(const std::string& text) const {
    return SessionLogs().find(text) != std::string::npos;
  }
  // The server's output lines that start with `prefix`.
  std::vector<std::string> ServerLines(const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : m_server->OutputLines()) {
      if (line.rfind(prefix, 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  telemetry::testing::TestRoot m_root;
  std::string m_agent;
  std::string m_tmp;
  std::unique_ptr<ChildProcess> m_server;
};

TEST_F(OrskuProcessTest, AnswersTheDaemonsQueriesAndReportsAuthorisationChanges) {
  const std::string longName(32, 'S');
  WriteStartLines(
      {R"({"kind":"wlan.interface","name":"en0","ssid":"HomeNet","security":4})",
       R"({"kind":"wlan.interface","name":"en1","ssid":")" + longName + R"(","security":99})",
       R"({"kind":"location.status","status":3})"});
  StartServer({R"({"messageName":5,"interface":"en0"})", R"({"messageName":"5","interface":"en0"})",
               R"({"messageName":5.0,"interface":"en1"})", R"({"messageName":5,"interface":7})",
               R"({"messageName":5,"interface":"lo"})", R"({"messageName":6})",
               R"({"messageName":7})"});
  auto agent = StartAgent();
  ASSERT_TRUE(m_server->WaitForOutput("message 21 internal#kv7orsku#", kWait))
      << m_server->Output() << agent->Output();
  const std::string authorized = R"({"locationService":true,"messageName":6})";
  EXPECT_TRUE(m_server->WaitForOutput("message 19 internal#kv7orsku#", kWait));
  // Seven queries, three of which time out after a second each.
  ASSERT_TRUE(telemetry::testing::WaitFor(
      [&] { return ServerLines("answer ").size() + ServerLines("request failed").size() == 7; },
      std::chrono::seconds(20)))
      << m_server->Output();
  const std::vector<std::string> answers = ServerLines("answer ");
  ASSERT_EQ(answers.size(), 4u) << m_server->Output();
  const auto body = [](const std::string& line) { return line.substr(line.find(' ', 10) + 1); };
  EXPECT_EQ(body(answers[0]),
            R"({"interface":"en0","messageName":5,"security":4,"ssid":"HomeNet"})");
  EXPECT_EQ(body(answers[1]),
            R"({"interface":"en1","messageName":5.0,"security":16,"ssid":")" + longName + "\"}");
  EXPECT_EQ(body(answers[2]), R"({"interface":"lo","messageName":5,"security":16,"ssid":""})");
  EXPECT_EQ(body(answers[3]), authorized);
  for (const std::string& answer : answers) {
    EXPECT_EQ(answer.rfind("answer 31 ", 0), 0u) << answer;
  }
  EXPECT_EQ(ServerLines("request failed 13").size(), 3u) << m_server->Output();
  // The network's name stays out of the log.
  EXPECT_TRUE(telemetry::testing::WaitFor([&] {
    return LogHas(R"(Send response: {"interface":"en0","messageName":5,"security":4})");
  })) << SessionLogs();
  EXPECT_FALSE(LogHas("HomeNet\"}"));

  // Revoking the permission reaches the daemon on its own.
  auto control = ControlClient::Connect(m_root.Path() + "/control/kv7orsku.sock");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->Request(R"({"kind":"location.status","status":2})"), R"({"ok":true})");
  EXPECT_TRUE(m_server->WaitForOutput(R"(message 19 internal#kv7orsku#)", kWait));
  ASSERT_TRUE(telemetry::testing::WaitFor([&] { return ServerLines("message 19 ").size() == 2; }))
      << m_server->Output();
  const std::vector<std::string> messages = ServerLines("message 19 ");
  EXPECT_NE(messages[0].find(authorized), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find(R"({"locationService":false,"messageName":6})"), std::string::npos)
      << messages[1];

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(kWait), 0) << agent->Output();
  EXPECT_TRUE(m_server->WaitForOutput("closed internal#kv7orsku#", kWait)) << m_server->Output();
}

// The daemon's own manager of the agents, asked through its public interface as the daemon's
// components ask it, gets the agent's answers; its stop ends the agent.
TEST_F(OrskuProcessTest, TheDaemonsManagerGetsTheAgentsAnswers) {
  WriteStartLines({R"({"kind":"wlan.interface","name":"en0","ssid":"Office","security":4})"});
  ChildProcess manager(
      telemetry::testing::InstallProgram(m_root.Path(), telemetry::g_tlmPath,
                                         USER_SESSION_MANAGER_HOST),
      {"--query", R"({"messageName":5,"interface":"en0"})", "--query", R"({"messageName":6})"});
  ASSERT_TRUE(manager.WaitForOutput("ready", kWait)) << manager.Output();
  auto agent = StartAgent();
  ASSERT_TRUE(manager.WaitForOutput("monitor ready 0", kWait)) << manager.Output();
  EXPECT_TRUE(manager.WaitForOutput("stream internal#kv7orsku#", kWait)) << manager.Output();
  EXPECT_TRUE(manager.WaitForOutput(
      R"(answer 31 {"interface":"en0","messageName":5,"security":4,"ssid":"Office"})", kWait))
      << manager.Output();
  EXPECT_TRUE(manager.WaitForOutput(R"(answer 31 {"locationService":true,"messageName":6})", kWait))
      << manager.Output();
  EXPECT_TRUE(
      manager.WaitForOutput(R"(message 19 {"locationService":true,"messageName":6})", kWait))
      << manager.Output();

  manager.Signal(SIGTERM);
  EXPECT_EQ(manager.Wait(kWait), 0) << manager.Output();
  EXPECT_TRUE(manager.WaitForOutput("stopped 0", kWait));
  EXPECT_EQ(agent->Wait(kWait), 0) << agent->Output();
}

TEST_F(OrskuProcessTest, OneAgentPerUserAndTheDaemonsCloseEndsIt) {
  StartServer();
  auto first = StartAgent();
  ASSERT_TRUE(m_server->WaitForOutput("message 21 internal#kv7orsku#", kWait))
      << m_server->Output();
  auto second = StartAgent();
  EXPECT_EQ(second->Wait(kWait), 255) << second->Output();
  EXPECT_TRUE(LogHas("Another instance is already running.")) << SessionLogs();
  EXPECT_TRUE(LogHas("Failed to lock the lock file."));

  // The daemon goes: the first agent ends with 0 and leaves the lock file behind.
  m_server->Signal(SIGTERM);
  EXPECT_EQ(m_server->Wait(kWait), 0) << m_server->Output();
  m_server.reset();
  EXPECT_EQ(first->Wait(kWait), 0) << first->Output();
  struct stat info {};
  ASSERT_EQ(::stat(LockPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // With no daemon the next agent takes the lock, fails to connect and ends with 0.
  auto third = StartAgent();
  EXPECT_EQ(third->Wait(kWait), 0) << third->Output();
  EXPECT_TRUE(LogHas("Failed to start connection because of error: Unexpected.")) << SessionLogs();
}

TEST_F(OrskuProcessTest, RefusesAPlantedOrForeignLockFileAndOldSystems) {
  const std::string elsewhere = m_root.Path() + "/elsewhere";
  telemetry::testing::WriteFile(elsewhere, "");
  ASSERT_EQ(::symlink(elsewhere.c_str(), LockPath().c_str()), 0);
  EXPECT_EQ(StartAgent()->Wait(kWait), 255);
  EXPECT_TRUE(LogHas("Failed to open lock file.")) << SessionLogs();

  ASSERT_EQ(::unlink(LockPath().c_str()), 0);
  telemetry::testing::WriteFile(LockPath(), "", 0600);
  ASSERT_EQ(::chown(LockPath().c_str(), 65534, 65534), 0);
  EXPECT_EQ(StartAgent()->Wait(kWait), 255);

  // Before macOS 14 the agent ends before it takes a lock.
  ASSERT_EQ(::unlink(LockPath().c_str()), 0);
  telemetry::testing::WriteSystemVersion(m_root.Path(), "13.6");
  EXPECT_EQ(StartAgent()->Wait(kWait), 12);
  EXPECT_TRUE(LogHas("Should not run session monitor host on macOS 13.")) << SessionLogs();
  struct stat info {};
  EXPECT_NE(::lstat(LockPath().c_str(), &info), 0);
}

TEST_F(OrskuProcessTest, TheSessionLogFollowsItsSwitch) {
  WriteConfig(std::string(kDebugLog) + "Enabled = false\n");
  StartServer();
  auto agent = StartAgent();
  ASSERT_TRUE(m_server->WaitForOutput("message 21 internal#kv7orsku#", kWait))
      << m_server->Output();
  EXPECT_EQ(SessionLogs(), "");

  WriteConfig(std::string(kDebugLog) + "Enabled = true\n");
  EXPECT_TRUE(telemetry::testing::WaitFor([&] { return LogHas("## Starting user session log."); }))
      << SessionLogs();
  WriteConfig(std::string(kDebugLog) + "Enabled = false\n");
  EXPECT_TRUE(telemetry::testing::WaitFor([&] { return LogHas("## Closing user session log."); }))
      << SessionLogs();
  EXPECT_TRUE(LogHas("Telemetry user session monitor host is starting..."));

  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(kWait), 0) << agent->Output();
}

}  // namespace
