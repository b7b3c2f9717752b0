// Skimbel beside the running kv7orsk in one TLM_ROOT: the daemon loads the agent's job for the
// console user and turns what the agent announces into application-unresponsive events for
// clients of orskapi and the analytics agent's database; the screen saver's notifications of
// the console user, relayed by the agent under its own names, reach the daemon's workspace
// monitor, and those of another user go no further than the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bundledApplication.h"
#include "daemonFixture.h"
#include "testSupport/controlClient.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/loginHistory.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

constexpr const char* kTrace = "[Log]\nLogLevel = \"trace\"\nConsoleLogLevel = \"trace\"\n";
constexpr const char* kFlag =
    "/Library/Application Support/Quillane/Vasq/vasq-data/cache/vasqEnabledTimestamp";
constexpr const char* kSettings =
    "/Library/Application Support/Quillane/Vasq/vasq/LegacyVasq.app/Contents/MacOS/"
    "appsettings.json";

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

// The whole way of an unresponsive application: the daemon's application event tracker starts
// the native module's source, which loads the agent's job through launchctl (a fake that starts
// the program as launchd would); the agent finds the application through its window server and
// announces the episode; the daemon raises "Application Unresponsive".
TEST_F(SkimbelDaemonTest, AnApplicationHeldUnresponsiveReachesAClientAndTheDatabase) {
  WriteLoginHistory(m_root.Path(), {{kBootRecord, "reboot", "~", 1000},
                                    {kLoginRecord, "root", "console", 1100}});
  WriteFile(m_root.Under("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
  WriteFile(m_root.Under(kFlag), "1700000000");
  WriteFile(m_root.Under(kSettings),
            R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":1}})");
  const std::string agentLog = m_root.Path() + "/skimbel.log";
  const std::string agentPid = m_root.Path() + "/skimbel.pid";
  // launchctl asuser <uid> launchctl load|unload -w <job>
  WriteScript(m_root.Under("/bin/launchctl"),
              "case \"$4\" in\n"
              "  load) setsid \"" SKIMBEL_PROGRAM "\" < /dev/null > \"" + agentLog + "\" 2>&1 &\n"
              "        echo $! > \"" + agentPid + "\" ;;\n"
              "  unload) [ -f \"" + agentPid + "\" ] && kill -KILL \"$(cat \"" + agentPid +
                  "\")\" && rm -f \"" + agentPid + "\" ;;\n"
              "esac\nexit 0\n");
  // Whatever happens to the daemon, no agent outlives the test.
  struct Reaper {
    std::string pidFile;
    ~Reaper() {
      const std::string pid = ReadFile(pidFile);
      if (!pid.empty()) {
        ::kill(std::stoi(pid), SIGKILL);
      }
    }
  } reaper{agentPid};
  const std::string database = MakeAgent(m_root.Path());
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  WriteEntitlements(installed, {"kv7orsk.test.client"});

  // The machine's own devices stay out of the agent's rows.
  ChildProcess daemon(
      installed,
      {"-c", ConfigFolder(std::string(kTrace) + "[HWDeviceTracker]\nEnabled = false\n")},
      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started the app event tracker.")) << daemon.Output();
  ChildProcess client(ORSKAPI_EVENTS_PATH, {"-n", "3", "AppEventTracker", "Application Unresponsive"},
                      Environment());
  ASSERT_TRUE(client.WaitForOutput("SubscribeComplete AppEventTracker"))
      << client.Output() << daemon.Output();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(agentPid); },
                      std::chrono::seconds(20)))
      << daemon.Output();
  auto control = ControlClient::Connect(m_root.Path() + "/control/Skimbel.sock");
  ASSERT_TRUE(control) << ReadFile(agentLog);

  skimbel::testing::BundledApplication editor(m_root.Path() + "/Applications/Editor.app",
                                              SKIMBEL_TEST_CHILD);
  const std::string pid = std::to_string(editor.Pid());
  ASSERT_EQ(control->Request(R"({"kind":"ws.application","unresponsive":true,"pid":)" + pid + "}"),
            R"({"ok":true})");
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFile(agentLog).find("New unresponsive app with pid " + pid) !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << ReadFile(agentLog);
  // Held through two more ticks of the agent's 1 s period: the episode lasts at least 2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(control->Request(R"({"kind":"ws.application","unresponsive":false,"pid":)" + pid + "}"),
            R"({"ok":true})");

  ASSERT_EQ(client.Wait(), 0) << client.Output() << daemon.Output() << ReadFile(agentLog);
  size_t events = 0;
  for (const auto& line : client.OutputLines()) {
    events += line.find(" AppEventTracker Application Unresponsive ") != std::string::npos;
  }
  EXPECT_EQ(events, 1u) << client.Output();
  // Rows of other events may be written first: the episode's own row is waited for.
  nlohmann::json row;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& [key, value] : ReadLogRows(database)) {
          const auto record = nlohmann::json::parse(value, nullptr, false);
          if (record.is_object() && record.value("event_name", "") == "Application Unresponsive") {
            row = record;
          }
        }
        return row.is_object();
      },
      std::chrono::seconds(30)))
      << daemon.Output();
  EXPECT_EQ(row.value("process_id", ""), pid);
  EXPECT_EQ(row.value("application", ""), "Editor");
  EXPECT_EQ(row.value("app_path", ""), editor.Path());
  EXPECT_EQ(row.value("version", ""), "2.1");
  EXPECT_EQ(row.value("user", ""), "root");
  EXPECT_EQ(row.value("publisher", ""), "(c) Maker");
  const std::string duration = row.value("duration_millis", "");
  ASSERT_FALSE(duration.empty()) << row.dump();
  EXPECT_GE(std::stoull(duration), 2000u) << row.dump();
  EXPECT_LE(std::stoull(duration), 10000u) << row.dump();

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(std::chrono::seconds(20)), 0) << daemon.Output();
  // The source's stop unloads the job: the agent is gone.
  EXPECT_FALSE(std::filesystem::exists(agentPid)) << daemon.Output();
}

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
