// The application trackers in the running daemon: Endpoint Security execs and exits of an
// application bundle under the private root reach client processes of orskapi as application
// starts and exits, the front application's activation and deactivation as its time in front;
// a crash report under the root becomes a row of the agent's database.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemonFixture.h"
#include "testSupport/controlClient.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

const std::string kClient = ORSKAPI_EVENTS_PATH;

constexpr const char* kSettings =
    "[MacESMonitor]\nEnabled = true\n[Log]\nLogLevel = \"info\"\nConsoleLogLevel = \"info\"\n";

// The properties of the first line of `client` that delivers `event` of `tracker`.
nlohmann::json Delivered(ChildProcess& client, const std::string& tracker,
                         const std::string& event) {
  const std::string marker = " " + tracker + " " + event + " ";
  for (const auto& line : client.OutputLines()) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) {
      return nlohmann::json::parse(line.substr(at + marker.size()), nullptr, false);
    }
  }
  return nlohmann::json();
}

class AppTrackersDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the daemon trusts its entitlements only as root's: needs root";
    }
    m_daemon = InstallDaemon(m_root.Path(), kDaemon);
    WriteEntitlements(m_daemon, {"kv7orsk.test.client"});
  }

  std::string m_daemon;
};

TEST_F(AppTrackersDaemonTest, AnApplicationsExecAndExitReachClientsAsStartAndExit) {
  const std::string bundle = m_root.Under("/Applications/Foo.app");
  WriteFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>NSHumanReadableCopyright</key><string>Foo Makers 2026</string>"
            "<key>CFBundleShortVersionString</key><string>3.2.1</string>"
            "</dict></plist>\n");
  const std::string executable = bundle + "/Contents/MacOS/Foo";
  WriteFile(executable, "", 0755);

  ChildProcess daemon(m_daemon, {"-c", ConfigFolder(kSettings)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Successfully subscribed to ES events")) << daemon.Output();
  // The start-up listing passes over the kernel's threads and unreadable executables quietly.
  EXPECT_FALSE(daemon.WaitForOutput("Failed to get path", std::chrono::milliseconds(0))) << daemon.Output();
  EXPECT_FALSE(daemon.WaitForOutput("error: ", std::chrono::milliseconds(0)));

  ChildProcess starts(kClient, {"-n", "3", "ProcessTracker", "Application Start"}, Environment());
  ChildProcess exits(kClient, {"-n", "3", "ProcessTracker", "Application Exit"}, Environment());
  ASSERT_TRUE(starts.WaitForOutput("SubscribeComplete ProcessTracker")) << starts.Output();
  ASSERT_TRUE(exits.WaitForOutput("SubscribeComplete ProcessTracker")) << exits.Output();

  auto control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
  ASSERT_TRUE(control);
  const std::string process = R"({"pid":4242,"ppid":1,"euid":501,"startTime":1700000000000000,)"
                              R"("path":")" + executable + R"("})";
  // Root's process never counts as an application: only the user's start gets through.
  EXPECT_EQ(control->Request(R"({"kind":"es.exec","process":{"pid":4243,"ppid":1,"euid":0,)"
                             R"("startTime":1700000000000000,"path":")" +
                             executable + R"("}})"),
            R"({"delivered":1,"ok":true})");
  EXPECT_EQ(control->Request(R"({"kind":"es.exec","process":)" + process + "}"),
            R"({"delivered":1,"ok":true})");
  EXPECT_EQ(control->Request(R"({"kind":"es.exit","process":)" + process +
                             R"(,"time":1700000002500000})"),
            R"({"delivered":1,"ok":true})");

  ASSERT_EQ(starts.Wait(), 0) << starts.Output() << daemon.Output();
  ASSERT_EQ(exits.Wait(), 0) << exits.Output() << daemon.Output();
  const auto start = Delivered(starts, "ProcessTracker", "Application Start");
  ASSERT_TRUE(start.is_object()) << starts.Output();
  EXPECT_EQ(start.value("application", ""), "Foo.app");
  EXPECT_EQ(start.value("app_path", ""), executable);
  EXPECT_EQ(start.value("publisher", ""), "Foo Makers 2026");
  EXPECT_EQ(start.value("version", ""), "3.2.1");
  EXPECT_EQ(start.value("process_id", 0), 4242);
  EXPECT_EQ(start.value("event_status", ""), "complete");

  const auto exit = Delivered(exits, "ProcessTracker", "Application Exit");
  ASSERT_TRUE(exit.is_object()) << exits.Output();
  EXPECT_EQ(exit.value("application", ""), "Foo.app");
  EXPECT_EQ(exit.value("publisher", ""), "Foo Makers 2026");
  EXPECT_EQ(exit.value("create_time", ""), start.value("create_time", "-"));
  EXPECT_EQ(exit.value("up_time_millis", ""), "2500");
  EXPECT_EQ(exit.value("return_code", -1), 0);

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

TEST_F(AppTrackersDaemonTest, ClientsThatSubscribeWhileStartsFlowGetTheirAnswerFirst) {
  const std::string executable = m_root.Under("/Applications/Foo.app/Contents/MacOS/Foo");
  WriteFile(executable, "", 0755);
  ChildProcess daemon(m_daemon, {"-c", ConfigFolder(kSettings)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Successfully subscribed to ES events")) << daemon.Output();

  // Application starts and exits flow all the while, raised on the Endpoint Security queue.
  auto control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
  ASSERT_TRUE(control);
  std::atomic<bool> stop{false};
  std::atomic<int> fed{0};
  std::thread feeder;
  // Ends the feeder however the test leaves.
  const std::unique_ptr<void, std::function<void(void*)>> joined(&feeder, [&](void*) {
    stop = true;
    if (feeder.joinable()) {
      feeder.join();
    }
  });
  feeder = std::thread([&] {
    for (int pid = 20000; !stop; ++pid) {
      const std::string process = R"({"pid":)" + std::to_string(pid) +
                                  R"(,"ppid":1,"euid":501,"startTime":1700000000000000,"path":")" +
                                  executable + R"("})";
      if (control->Request(R"({"kind":"es.exec","process":)" + process + "}").empty() ||
          control->Request(R"({"kind":"es.exit","process":)" + process +
                           R"(,"time":1700000001000000})")
              .empty()) {
        return;
      }
      ++fed;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return fed.load() > 10; }, std::chrono::seconds(30)));

  // Many clients, a few at a time: each sees its subscription's start marker, its state (the
  // applications running then) and its end marker before any start raised meanwhile.
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<ChildProcess>(
          kClient, std::vector<std::string>{"-n", "8", "ProcessTracker", "Application Start"},
          Environment()));
    }
    for (auto& client : clients) {
      ASSERT_EQ(client->Wait(std::chrono::seconds(60)), 0) << client->Output();
      const std::vector<std::string> lines = client->OutputLines();
      ASSERT_GE(lines.size(), 3u) << client->Output();
      EXPECT_EQ(lines[0], "SubscribeStart ProcessTracker") << client->Output();
      bool answered = false;
      for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i] == "SubscribeComplete ProcessTracker") {
          answered = true;
        } else if (answered) {
          EXPECT_EQ(lines[i].rfind("Delta ProcessTracker Application Start ", 0), 0u)
              << client->Output();
        } else {
          EXPECT_EQ(lines[i].rfind("StateSync ProcessTracker Application Start ", 0), 0u)
              << client->Output();
        }
      }
    }
  }
  stop = true;
  feeder.join();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

TEST_F(AppTrackersDaemonTest, AnApplicationSixSecondsInFrontIsOneApplicationForeground) {
  const std::string executable = m_root.Under("/Applications/Foo.app/Contents/MacOS/Foo");
  ChildProcess daemon(
      m_daemon, {"-c", ConfigFolder(std::string(kSettings) + "[MacWSMonitor]\nEnabled = true\n")},
      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Successfully subscribed to ES events")) << daemon.Output();
  ChildProcess client(kClient, {"-n", "3", "ForegroundTracker", "Application Foreground"},
                      Environment());
  ASSERT_TRUE(client.WaitForOutput("SubscribeComplete ForegroundTracker")) << client.Output();
  EXPECT_FALSE(daemon.WaitForOutput("The workspace monitor is off", std::chrono::milliseconds(0)));

  auto control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->Request(R"({"kind":"es.exec","process":{"pid":4300,"ppid":1,"euid":501,)"
                             R"("startTime":1700000000000000,"path":")" +
                             executable + R"("}})"),
            R"({"delivered":1,"ok":true})");
  // 4301 was in front before: its period began before anything timed it.
  ASSERT_EQ(control->Request(R"({"kind":"appkit.activate","pid":4301})"), R"({"ok":true})");
  const auto activated = std::chrono::steady_clock::now();
  ASSERT_EQ(control->Request(R"({"kind":"appkit.activate","pid":4300})"), R"({"ok":true})");
  // The workspace monitor stamps the notifications as it receives them: a real six seconds.
  std::this_thread::sleep_until(activated + std::chrono::seconds(6));
  ASSERT_EQ(control->Request(R"({"kind":"appkit.deactivate"})"), R"({"ok":true})");

  ASSERT_EQ(client.Wait(), 0) << client.Output() << daemon.Output();
  const auto period = Delivered(client, "ForegroundTracker", "Application Foreground");
  ASSERT_TRUE(period.is_object()) << client.Output();
  EXPECT_EQ(period.value("process_id", 0), 4300);
  EXPECT_EQ(period.value("app_path", ""), executable);
  EXPECT_EQ(period.value("create_time", ""), "2023-11-14 22:13:20.000000");
  const int64_t duration = std::stoll(period.value("duration_millis", "0"));
  EXPECT_GE(duration, 5000);
  EXPECT_LT(duration, 60000);
  EXPECT_TRUE(daemon.WaitForOutput("Can't find process object for foreground event. pid 4301"));

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

TEST_F(DaemonTest, ACrashReportBecomesAnApplicationCrashRowOfTheAgentsDatabase) {
  const std::string database = MakeAgent(m_root.Path());
  const std::string executable = m_root.Under("/Applications/Example.app/Contents/MacOS/Example");
  const std::string report = m_root.Under("/Library/Logs/DiagnosticReports/Example-2024-01-15.ips");
  WriteFile(report,
            "{\"app_name\":\"Example\",\"app_version\":\"1.0\"}\n{\"procPath\":\"" + executable +
                "\",\"captureTime\":\"2024-01-15 12:00:00.1234 +0200\",\"userID\":0,"
                "\"faultingThread\":0,\"threads\":[{\"frames\":[{\"imageIndex\":0}]}],"
                "\"usedImages\":[{\"name\":\"Example\",\"path\":\"" + executable +
                "\",\"CFBundleShortVersionString\":\"1.0\"}]}");
  // Written a while ago: the first scan takes it.
  std::filesystem::last_write_time(
      report, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));

  // The machine's own devices and assets stay out of the rows.
  ChildProcess daemon(kDaemon,
                      {"-c", ConfigFolder("[AppEventTracker]\nAppCrashSampleInterval = 1\n"
                                          "[HWDeviceTracker]\nEnabled = false\n"
                                          "[AssetInfoTracker]\nEnabled = false\n"
                                          "[NetTracker]\nEnabled = false\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started the app event tracker.")) << daemon.Output();
  ASSERT_TRUE(WaitForRows(database, 1)) << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();

  nlohmann::json crash;
  for (const auto& [key, value] : ReadLogRows(database)) {
    const auto record = nlohmann::json::parse(value, nullptr, false);
    if (record.is_object() && record.value("event_name", "") == "Application Crash") {
      crash = record;
    }
  }
  ASSERT_TRUE(crash.is_object()) << daemon.Output();
  EXPECT_EQ(crash.value("application", ""), "Example");
  EXPECT_EQ(crash.value("app_path", ""), executable);
  EXPECT_EQ(crash.value("version", ""), "1.0");
  EXPECT_EQ(crash.value("module", ""), "Example");
  EXPECT_EQ(crash.value("event_status", ""), "complete");
  // The crash's own time, 2024-01-15 10:00:00.123 UTC, in milliseconds.
  EXPECT_EQ(crash.value("trigger_time", ""), "1705312800123");
  EXPECT_TRUE(daemon.WaitForOutput("Stopped the app event tracker.")) << daemon.Output();
}

}  // namespace
}  // namespace telemetry::testing
