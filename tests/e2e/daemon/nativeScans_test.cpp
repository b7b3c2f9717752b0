// The service and operating-system update trackers in the running daemon: the native module's
// scans, at most once a minute, find a launchd service and an install of the install history,
// and their events become rows of the analytics agent's database. Slow: the first scans come a
// minute after the start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "daemonFixture.h"
#include "testSupport/daemonSetup.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

// The rows of the database by event name (the last of each name).
std::map<std::string, nlohmann::json> RowsByName(const std::string& database) {
  std::map<std::string, nlohmann::json> rows;
  for (const auto& [key, value] : ReadLogRows(database)) {
    auto record = nlohmann::json::parse(value, nullptr, false);
    if (record.is_object()) {
      rows[record.value("event_name", "")] = record;
    }
  }
  return rows;
}

TEST_F(DaemonTest, ServicesAndSystemUpdatesFoundByTheNativeScansBecomeRows) {
  const std::string database = MakeAgent(m_root.Path());
  // launchd through launchctl and dscl: one job in the system domain, its program from its
  // property list; root's domain holds none.
  WriteScript(m_root.Under("/usr/bin/dscl"), "printf 'root 0\\n'\n");
  WriteScript(m_root.Under("/bin/launchctl"),
              "[ \"$1\" = asuser ] && exec printf 'PID\\tStatus\\tLabel\\n'\n"
              "[ $# -eq 1 ] && [ \"$1\" = list ] || exit 113\n"
              "printf 'PID\\tStatus\\tLabel\\n-\\t0\\tcom.example.syncd\\n'\n");
  WriteFile(m_root.Under("/Library/LaunchDaemons/com.example.syncd.plist"),
            "<plist version=\"1.0\"><dict><key>Label</key><string>com.example.syncd</string>"
            "<key>Program</key><string>/usr/libexec/syncd</string></dict></plist>");
  WriteFile(m_root.Under("/Library/Receipts/InstallHistory.plist"),
            "<plist version=\"1.0\"><array><dict><key>processName</key>"
            "<string>softwareupdated</string><key>displayName</key>"
            "<string>macOS Sonoma 14.4</string><key>displayVersion</key><string>14.4</string>"
            "<key>date</key><date>2024-03-01T08:30:00Z</date></dict></array></plist>");
  // The shortest scan periods the trackers allow.
  ChildProcess daemon(kDaemon,
                      {"-c", ConfigFolder("[ServiceTracker]\nSampleInterval = 10\n"
                                          "[OSUpdateTracker]\nSampleInterval = 30\n"
                                          // The machine's own devices stay out of the rows.
                                          "[HWDeviceTracker]\nEnabled = false\n"
                                          "[NetTracker]\nEnabled = false\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();

  std::map<std::string, nlohmann::json> rows;
  const auto deadline = std::chrono::steady_clock::now() + 110s;
  while (!(rows.count("Service Installed") && rows.count("Patch Install")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    rows = RowsByName(database);
  }
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();

  ASSERT_TRUE(rows.count("Service Installed")) << daemon.Output();
  const nlohmann::json& service = rows["Service Installed"];
  EXPECT_EQ(service.value("event_type", ""), "services") << service;
  EXPECT_EQ(service.value("service_name", ""), "com.example.syncd") << service;
  EXPECT_EQ(service.value("image_name", ""), "/usr/libexec/syncd") << service;
  EXPECT_EQ(service.value("event_status", ""), "complete") << service;

  ASSERT_TRUE(rows.count("Patch Install")) << daemon.Output();
  const nlohmann::json& update = rows["Patch Install"];
  EXPECT_EQ(update.value("event_type", ""), "os_updates") << update;
  EXPECT_EQ(update.value("title", ""), "macOS Sonoma 14.4") << update;
  EXPECT_EQ(update.value("revision_number", ""), "14.4") << update;
  EXPECT_EQ(update.value("trigger_time", ""), "1709281800000") << update;
}

}  // namespace
}  // namespace telemetry::testing
