// Report folders and applications of an unprivileged user: a report and a bundle whose names
// are not UTF-8, a report folder that is a link to the machine's, 20,000 reports in one folder
// and a report of 300 KB of JSON blocks that do not parse. The daemon's crash, hang and
// application-change scans must neither stall nor flood it, must go on delivering the machine's
// own reports, and must deliver nothing twice after a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostileDaemon.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

// What the crash source reads of one folder: its newest thousand reports, of which one is the
// flooding ".ips" (the newest) and the others are the flood's first by name (all of one age).
constexpr int kReadOfAFolder = 1000;
constexpr int kFloodRead = kReadOfAFolder - 1;

constexpr const char* kSettings =
    "[AppEventTracker]\nAppCrashSampleInterval = 1\nAppHangSampleInterval = 1\n"
    "AppChangeSampleInterval = 1\n"
    "[HWDeviceTracker]\nEnabled = false\n[AssetInfoTracker]\nEnabled = false\n"
    "[NetTracker]\nEnabled = false\n"
    "[Log]\nLogLevel = \"info\"\nConsoleLogLevel = \"info\"\n";

struct Row {
  std::string event;
  std::string appPath;
  std::string method;
};

std::vector<Row> AppRows(const std::string& database) {
  std::vector<Row> rows;
  for (const auto& [key, value] : ReadLogRows(database)) {
    const auto record = nlohmann::json::parse(value, nullptr, false);
    const std::string event = record.is_object() ? record.value("event_name", "") : "";
    if (event == "Application Crash" || event == "Application Hang" ||
        event == "Application Change") {
      rows.push_back(Row{record.value("event_name", ""), record.value("app_path", ""),
                         record.value("method", "")});
    }
  }
  return rows;
}

size_t Count(const std::vector<Row>& rows, const std::string& event, const std::string& path) {
  size_t count = 0;
  for (const Row& row : rows) {
    count += row.event == event && row.appPath == path ? 1 : 0;
  }
  return count;
}

size_t CountPrefix(const std::vector<Row>& rows, const std::string& event,
                   const std::string& prefix) {
  size_t count = 0;
  for (const Row& row : rows) {
    count += row.event == event && row.appPath.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return count;
}

class HostileReportsTest : public HostileDaemonTest {
 protected:
  void SetUp() override {
    HostileDaemonTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    m_database = MakeAgent(m_root.Path());
  }

  std::string System(const std::string& name) const {
    return m_root.Under("/Library/Logs/DiagnosticReports/" + name);
  }
  // A report of root's, written a while ago.
  void SystemReport(const std::string& name, const std::string& text) const {
    WriteFile(System(name), text);
    std::filesystem::last_write_time(
        System(name), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  }

  // Polls the rows until `done` holds them; bounded.
  bool WaitForAppRows(const std::function<bool(const std::vector<Row>&)>& done,
                      std::chrono::seconds limit = 90s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(AppRows(m_database))) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  std::string m_database;
};

TEST_F(HostileReportsTest, AUsersReportsAndBundlesNeitherStallNorFloodTheScansNorComeTwice) {
  const std::string reports = m_user->Home() + "/Library/Logs/DiagnosticReports";
  m_user->PlantHostileReports(m_root.Path(), m_root.Under("/Library/Logs/DiagnosticReports"));
  SystemReport("System-1.crash", "Path: /opt/system/one\n");
  SystemReport("System-1.hang", "Path: /opt/system/one\nDuration: 2s\n");

  auto daemon = StartDaemon(kSettings);
  ASSERT_NO_FATAL_FAILURE(ExpectStarted(*daemon));
  // The machine's reports, the odd hang and the thousand newest of the flood.
  ASSERT_TRUE(WaitForAppRows([&](const std::vector<Row>& rows) {
    return Count(rows, "Application Crash", "/opt/system/one") > 0 &&
           Count(rows, "Application Hang", "/opt/system/one") > 0 &&
           Count(rows, "Application Hang", "/opt/odd") > 0 &&
           CountPrefix(rows, "Application Crash", "/opt/flood/") >= kFloodRead;
  })) << daemon->Output();
  const std::string cache = m_root.Under("/var/quillane/kv7orsk/cache/trackers");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(cache + "/apps.plist"); }, 30s));
  // The seen list holds what was read, not the whole folder.
  EXPECT_LT(std::filesystem::file_size(cache + "/crash.plist"), 200000u);
  EXPECT_TRUE(std::filesystem::exists(cache + "/hang.plist"));
  ASSERT_NO_FATAL_FAILURE(ExpectBoundedLog(*daemon, m_user->Home(), 20));
  // The folder over its bound and the flooding report: a line each.
  EXPECT_TRUE(daemon->WaitForOutput("Report folder " + reports + " holds " + std::to_string(HostileUser::kFloodReports + 1) + " reports", 0ms))
      << daemon->Output();
  EXPECT_TRUE(daemon->WaitForOutput("100000 of 100000 JSON blocks of " + reports + "/flood.ips",
                                    30s))
      << daemon->Output();
  ASSERT_NO_FATAL_FAILURE(ExpectPromptStop(*daemon));

  // While the daemon is down: an application installed, a report of the machine's.
  ASSERT_EQ(m_user->RunAs("mkdir -p Applications/Added.app/Contents && "
                          "printf '<plist><dict/></plist>' > Applications/Added.app/Contents/"
                          "Info.plist"),
            0);
  SystemReport("System-2.crash", "Path: /opt/system/two\n");
  SystemReport("System-2.hang", "Path: /opt/system/two\nDuration: 2s\n");

  auto again = StartDaemon(kSettings);
  ASSERT_NO_FATAL_FAILURE(ExpectStarted(*again));
  ASSERT_TRUE(WaitForAppRows([&](const std::vector<Row>& rows) {
    return Count(rows, "Application Crash", "/opt/system/two") > 0 &&
           Count(rows, "Application Hang", "/opt/system/two") > 0 &&
           Count(rows, "Application Change", m_user->Home() + "/Applications/Added.app") > 0;
  })) << again->Output();
  ASSERT_NO_FATAL_FAILURE(ExpectPromptStop(*again));

  // Nothing came twice: every crash and hang once, and of the applications only the one
  // installed meanwhile, against the inventory the first run left.
  std::map<std::string, size_t> seen;
  size_t changes = 0;
  for (const Row& row : AppRows(m_database)) {
    if (row.event == "Application Change") {
      ++changes;
      EXPECT_EQ(row.appPath, m_user->Home() + "/Applications/Added.app");
      EXPECT_EQ(row.method, "Installation");
    } else {
      EXPECT_EQ(++seen[row.event + " " + row.appPath], 1u) << row.event << " " << row.appPath;
    }
  }
  EXPECT_EQ(changes, 1u);
  EXPECT_EQ(CountPrefix(AppRows(m_database), "Application Crash", "/opt/flood/"),
            static_cast<size_t>(kFloodRead));
}

}  // namespace
}  // namespace telemetry::testing
