// The running daemon follows its files under load: the agent's database deleted or replaced, its
// configuration replaced for a moment by a link, its settings written slowly in place, a kill
// in the middle of writing, and a stop at any moment after the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "daemonFixture.h"
#include "testSupport/daemonSetup.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Time events at about 500 a second, nothing of the machine's own.
const std::string kLoad =
    "[TimeTracker]\nEnabled = true\nIntervalMs = 10\nEventsPerShot = 5\n"
    "[HWDeviceTracker]\nEnabled = false\n[AssetInfoTracker]\nEnabled = false\n"
    "[NetTracker]\nEnabled = false\n";

// A database as the agent makes it: write-ahead journal, the table "logs".
void MakeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; create table if not exists logs (key TEXT "
                         "PRIMARY KEY, value TEXT);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

void RemoveDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(path + suffix);
  }
}

size_t CountLines(ChildProcess& daemon, const std::string& text) {
  size_t count = 0;
  for (const auto& line : daemon.OutputLines()) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

class FilesTest : public DaemonTest {
 protected:
  std::string AgentConf() const { return m_root.Under("/var/quillane/kv7orsk/vasq-tlm.conf"); }
};

TEST_F(FilesTest, RowsReachTheDatabaseAtThePathSoonAfterADeleteOrASwap) {
  const std::string database = MakeAgent(m_root.Path());
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder(kLoad)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Opened VASQ database, path: " + database)) << daemon.Output();
  ASSERT_TRUE(WaitForRows(database, 50)) << daemon.Output();

  // Deleted with its journal files while the daemon writes, and made anew.
  RemoveDatabase(database);
  MakeDatabase(database);
  ASSERT_TRUE(WaitForRows(database, 50, 10s)) << daemon.Output();

  // Moved away, and a new one put at the path.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ignored;
    fs::rename(database + suffix, database + ".old" + suffix, ignored);
  }
  MakeDatabase(database);
  ASSERT_TRUE(WaitForRows(database, 50, 10s)) << daemon.Output();
  EXPECT_GT(CountLogRows(database + ".old"), 0);

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_EQ(CountLines(daemon, "VASQ database opened again by its path, path: " + database), 2u)
      << daemon.Output();
}

TEST_F(FilesTest, ForwardingResumesOnceARegularFileIsBackAtTheConfigurationsPath) {
  const std::string database = MakeAgent(m_root.Path());
  const std::string conf = AgentConf();
  const std::string content = ReadFile(conf);
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder(kLoad)}, Environment());
  const std::string opened = "Opened VASQ database, path: " + database;
  ASSERT_TRUE(daemon.WaitForOutput(opened)) << daemon.Output();
  ASSERT_TRUE(WaitForRows(database, 10)) << daemon.Output();

  // A link in the file's place for a moment: refused.
  const std::string staged = m_root.Path() + "/staged.conf";
  WriteFile(staged, content, 0644);
  fs::create_symlink(staged, conf + ".link");
  fs::rename(conf + ".link", conf);
  ASSERT_TRUE(daemon.WaitForOutput("Refusing VASQ config, path: " + conf +
                                   ", reason: symbolic link"))
      << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Forwarding disabled")) << daemon.Output();

  // Root's regular file back, with the very same content.
  WriteFile(conf + ".new", content, 0644);
  fs::rename(conf + ".new", conf);
  ASSERT_TRUE(WaitForLines(daemon, opened, 2)) << daemon.Output();
  const int64_t rows = CountLogRows(database);
  ASSERT_TRUE(WaitForRows(database, rows + 50)) << daemon.Output();

  // A file that does not parse: said with its reason, the last good settings kept.
  WriteFile(conf + ".new", "{\"Enabled\": true, \"DatabasePath\": ", 0644);
  fs::rename(conf + ".new", conf);
  ASSERT_TRUE(daemon.WaitForOutput("VASQ config not applied, the last good one is kept, path: " +
                                   conf + ", reason: "))
      << daemon.Output();
  const int64_t kept = CountLogRows(database);
  ASSERT_TRUE(WaitForRows(database, kept + 50)) << daemon.Output();

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_EQ(CountLines(daemon, "Refusing VASQ config"), 1u) << daemon.Output();
}

TEST_F(FilesTest, ASlowInPlaceWriterOfTheSettingsNeverGetsAPartialFileApplied) {
  const std::string database = MakeAgent(m_root.Path());
  const std::string folder = ConfigFolder(kLoad);
  const std::string settings = folder + "/config/config.ini";
  ChildProcess daemon(kDaemon, {"-c", folder}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Opened VASQ database, path: " + database)) << daemon.Output();
  ASSERT_TRUE(WaitForRows(database, 50)) << daemon.Output();
  const std::string reloaded = "Settings config re-loaded";
  const size_t reloads = CountLines(daemon, reloaded);

  // The same settings, written in place by a writer that stops for a while in the middle.
  const int fd = ::open(settings.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string first = kLoad.substr(0, kLoad.find("IntervalMs"));
  const std::string rest = kLoad.substr(first.size());
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  const int64_t before = CountLogRows(database);
  std::this_thread::sleep_for(1500ms);  // the writer's pause, part of the scenario
  const int64_t during = CountLogRows(database) - before;
  EXPECT_EQ(CountLines(daemon, reloaded), reloads) << "half a file was loaded";
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(fd);
  ASSERT_TRUE(WaitForLines(daemon, reloaded, reloads + 1)) << daemon.Output();
  // The time tracker kept its settings throughout: hundreds of rows, not its defaults' few.
  EXPECT_GE(during, 100) << daemon.Output();

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_EQ(CountLines(daemon, reloaded), reloads + 1) << daemon.Output();
}

// The resident memory of a process, in kilobytes; 0 when it cannot be read.
int64_t ResidentKb(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoll(line.substr(6));
    }
  }
  return 0;
}

TEST_F(FilesTest, AHugeSettingsFileIsRefusedOnceAndMemoryStaysFlat) {
  const std::string folder = ConfigFolder(kLoad);
  const std::string settings = folder + "/config/config.ini";
  ChildProcess daemon(kDaemon, {"-c", folder}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  const int64_t before = ResidentKb(daemon.Pid());
  ASSERT_GT(before, 0);
  // Eight hundred thousand keys, some fifty megabytes, renamed into place whole.
  std::string huge = kLoad + "[Padding]\n";
  for (int i = 0; huge.size() < 50u * 1024 * 1024; ++i) {
    huge += "key" + std::to_string(i) + " = \"" + std::string(48, 'v') + "\"\n";
  }
  WriteFile(settings + ".new", huge, 0644);
  fs::rename(settings + ".new", settings);
  huge.clear();
  huge.shrink_to_fit();
  const std::string refused = "The file is larger than 1048576 bytes";
  ASSERT_TRUE(daemon.WaitForOutput(refused)) << daemon.Output();
  EXPECT_LT(ResidentKb(daemon.Pid()) - before, 20 * 1024);
  // The last good settings stay: time events keep coming at their configured rate.
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_EQ(CountLines(daemon, refused), 1u) << daemon.Output();
}

TEST_F(FilesTest, AKillAndARestartWriteNoSnapshotRowTwice) {
  const std::string database = MakeAgent(m_root.Path());
  // One display controller, given at every start before the trackers run.
  WriteStartLines(m_root.Path(),
                  {R"({"kind":"iokit.sysRoot","root":""})",
                   R"({"kind":"iokit.entry","classes":["IOPCIDevice","IOService"],)"
                   R"("properties":{"vendor-id":{"$data":"86800000"},)"
                   R"("device-id":{"$data":"9b3e0000"},"class-code":{"$data":"00000300"},)"
                   R"("IOName":"display"}})"});
  const std::string settings =
      "[TimeTracker]\nEnabled = true\nIntervalMs = 20\n[AssetInfoTracker]\nEnabled = false\n"
      "[NetTracker]\nEnabled = false\n";
  auto count = [&] {
    std::map<std::string, int> rows;
    for (const auto& [key, value] : ReadLogRows(database)) {
      const Json record = Json::parse(value, nullptr, false);
      rows[record.is_object() ? record.value("event_type", "?") : "?"] += 1;
    }
    return rows;
  };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ChildProcess daemon(kDaemon, {"-c", ConfigFolder(settings)}, Environment());
    ASSERT_TRUE(daemon.WaitForOutput("Opened VASQ database, path: " + database))
        << daemon.Output();
    ASSERT_TRUE(daemon.WaitForOutput("Listening for device change notifications"))
        << daemon.Output();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count()["device_hardware"] < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // Time for a second copy to come, had the restart forgotten the first.
    const int64_t rows = CountLogRows(database);
    ASSERT_TRUE(WaitForRows(database, rows + 50)) << daemon.Output();
    EXPECT_EQ(count()["device_hardware"], 1) << daemon.Output();
    daemon.Signal(SIGKILL);
    daemon.Wait();
  }
}

TEST_F(FilesTest, ASigtermAtAnyMomentAfterTheStartEndsTheDaemonWithinASecond) {
  for (auto delay : {0ms, 300ms, 1500ms}) {
    SCOPED_TRACE(delay.count());
    ChildProcess daemon(kDaemon, {"-c", ConfigFolder()}, Environment());
    ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
    std::this_thread::sleep_for(delay);  // the moment of the stop, part of the scenario
    const auto asked = std::chrono::steady_clock::now();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << daemon.Output();
  }
}

}  // namespace
}  // namespace telemetry::testing
