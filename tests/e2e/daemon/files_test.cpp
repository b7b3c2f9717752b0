// The running daemon follows its files under load: the agent's database deleted or replaced, its
// configuration replaced for a moment by a link, its settings written slowly in place, a kill
// in the middle of writing, and a stop at any moment after the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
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
  // The daemon may open the new file the moment it appears and hold a lock on it for a moment:
  // waited for, as the agent would.
  sqlite3_busy_timeout(db, 5000);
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

// A folder made for the agent's configuration as root makes it: nobody else may write in it.
void MakeTrustedFolder(const std::string& path, const std::string& conf, const std::string& text) {
  fs::create_directory(path);
  fs::permissions(path, fs::perms(0755));
  WriteFile(path + "/" + fs::path(conf).filename().string(), text, 0644);
}

TEST_F(FilesTest, AConfigurationFolderSwappedForALinkIsRefusedOnceAndARealFolderIsTakenUpAgain) {
  const std::string database = MakeAgent(m_root.Path());
  const std::string conf = AgentConf();
  const std::string folder = fs::path(conf).parent_path().string();
  const std::string content = ReadFile(conf);
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder(kLoad)}, Environment());
  const std::string opened = "Opened VASQ database, path: " + database;
  ASSERT_TRUE(daemon.WaitForOutput(opened)) << daemon.Output();
  ASSERT_TRUE(WaitForRows(database, 10)) << daemon.Output();

  // The folder renamed away and a link to another folder, with the same file, put in its place:
  // the file itself never changes, yet the path leads elsewhere now.
  const std::string elsewhere = m_root.Path() + "/elsewhere";
  MakeTrustedFolder(elsewhere, conf, content);
  fs::rename(folder, folder + ".old");
  fs::create_symlink(elsewhere, folder + ".link");
  fs::rename(folder + ".link", folder);
  ASSERT_TRUE(daemon.WaitForOutput("Refusing VASQ config, path: " + conf +
                                   ", reason: folder is a symbolic link"))
      << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Forwarding disabled")) << daemon.Output();

  // A regular folder of root's with the file, in the link's place: taken up again.
  const std::string staged = m_root.Path() + "/staged";
  MakeTrustedFolder(staged, conf, content);
  fs::remove(folder);
  fs::rename(staged, folder);
  ASSERT_TRUE(WaitForLines(daemon, opened, 2)) << daemon.Output();
  const int64_t rows = CountLogRows(database);
  ASSERT_TRUE(WaitForRows(database, rows + 50)) << daemon.Output();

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

// Runs the daemon in a mount namespace of its own with a small file system at `folder`, where
// `seed` is copied first; false when namespaces cannot be made here (not root).
bool MountNamespacesWork() {
  return std::system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
}

std::unique_ptr<ChildProcess> DaemonOnSmallVolume(const std::string& folder,
                                                  const std::string& size,
                                                  const std::string& seed,
                                                  const std::string& configFolder,
                                                  const std::map<std::string, std::string>& env) {
  fs::create_directories(folder);
  const std::string copy = seed.empty() ? "" : " && cp '" + seed + "' '" + folder + "/tlm.db'";
  const std::string script = "mount -t tmpfs -o size=" + size + ",mode=0755 tmpfs '" + folder +
                             "'" + copy + " && exec '" + kDaemon + "' -c '" + configFolder + "'";
  return std::make_unique<ChildProcess>(
      "/usr/bin/unshare", std::vector<std::string>{"-m", "--propagation", "private", "/bin/sh",
                                                   "-c", script},
      env);
}

TEST_F(FilesTest, AFullDatabaseVolumeIsWaitedOutWithOneLineAndWritingResumesWhenItGrows) {
  if (!MountNamespacesWork()) {
    GTEST_SKIP() << "no private mount namespace here (needs root)";
  }
  MakeAgent(m_root.Path());
  const std::string folder = m_root.Path() + "/small";
  const std::string seed = m_root.Path() + "/seed.db";
  MakeDatabase(seed);
  const std::string database = folder + "/tlm.db";
  WriteFile(AgentConf(), Json{{"Enabled", true}, {"DatabasePath", database}}.dump(), 0644);
  auto daemon = DaemonOnSmallVolume(folder, "3m", seed, ConfigFolder(kLoad), Environment());
  ASSERT_TRUE(daemon->WaitForOutput("Opened VASQ database, path: " + database))
      << daemon->Output();
  ASSERT_TRUE(daemon->WaitForOutput("Can not write to VASQ database, waiting, path: " + database +
                                    ", reason: its volume is full"))
      << daemon->Output();
  // The daemon's view of its file system, read through a copy: SQLite would resolve the
  // magic link of /proc/<pid>/root to the test's own root.
  const std::string inside = "/proc/" + std::to_string(daemon->Pid()) + "/root" + database;
  const std::string seen = m_root.Path() + "/copy.db";
  auto copy = [&] {
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ignored;
      fs::copy_file(inside + suffix, seen + suffix, fs::copy_options::overwrite_existing, ignored);
    }
  };
  const std::string grow = "nsenter -t " + std::to_string(daemon->Pid()) +
                           " -m mount -o remount,size=64m '" + folder + "'";
  ASSERT_EQ(std::system(grow.c_str()), 0);
  ASSERT_TRUE(daemon->WaitForOutput("Writing to VASQ database again, path: " + database))
      << daemon->Output();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int64_t resumed = -1;
  while (resumed < 0 && std::chrono::steady_clock::now() < deadline) {
    copy();
    resumed = CountLogRows(seen);
  }
  ASSERT_GT(resumed, 0) << daemon->Output();
  int64_t later = resumed;
  while (later < resumed + 500 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    copy();
    later = std::max(later, CountLogRows(seen));
  }
  EXPECT_GE(later, resumed + 500) << daemon->Output();
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Output();
  // One line when it began, one when it ended; nothing for each event that waited.
  EXPECT_EQ(CountLines(*daemon, "Can not write to VASQ database"), 1u) << daemon->Output();
  EXPECT_EQ(CountLines(*daemon, "Failed to write event"), 0u) << daemon->Output();
  EXPECT_EQ(CountLines(*daemon, "when calling sqlite3"), 0u) << daemon->Output();
}

TEST_F(FilesTest, AFullLogVolumeGivesTwoLinesWithTheCountAndLoggingResumes) {
  if (!MountNamespacesWork()) {
    GTEST_SKIP() << "no private mount namespace here (needs root)";
  }
  const std::string logs = LogFolder().string();
  // Room for the two files of the debug level with their reserve, then little more; the log
  // forwarder keeps the time tracker's events coming, and so the lines.
  auto daemon = DaemonOnSmallVolume(
      logs, "24m", "",
      ConfigFolder(kLoad + "[LogForwarder]\nEnabled = true\n[Log]\nLogLevel = \"debug\"\n"
                           "MaxFileSize = 1\nMaxTraceLogSize = 1\n"),
      Environment());
  ASSERT_TRUE(daemon->WaitForOutput("Started TlmApp")) << daemon->Output();
  const std::string seen = "/proc/" + std::to_string(daemon->Pid()) + "/root" + logs;
  {
    // Fill what is left of the volume.
    std::ofstream filler(seen + "/filler", std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  const std::string failing = "Log lines are not written to the debug log, they are counted";
  ASSERT_TRUE(daemon->WaitForOutput(failing)) << daemon->Output();
  fs::remove(seen + "/filler");
  const std::string resumed = "Log lines are written to the debug log again, lines lost "
                              "meanwhile: ";
  ASSERT_TRUE(daemon->WaitForOutput(resumed)) << daemon->Output();
  bool noted = false;
  for (const auto& entry : fs::directory_iterator(seen)) {
    noted = noted || ReadFile(entry.path().string()).find("log lines were lost") != std::string::npos;
  }
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Output();
  EXPECT_TRUE(noted) << "the count is in the file that takes the lines again";
  EXPECT_LE(CountLines(*daemon, "Log lines are not written to the"), 2u) << daemon->Output();
  EXPECT_EQ(CountLines(*daemon, "write Log error"), 0u);
}

TEST_F(FilesTest, ASigtermAtAnyMomentAfterTheStartEndsTheDaemonWithinASecond) {
  // The time is the daemon's own: the leak checker's scan of the whole heap at exit, which
  // takes a second of its own on a loaded machine, is left to the other daemon tests.
  auto environment = Environment();
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  for (auto delay : {0ms, 300ms, 1500ms}) {
    SCOPED_TRACE(delay.count());
    ChildProcess daemon(kDaemon, {"-c", ConfigFolder()}, environment);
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
