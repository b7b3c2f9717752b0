// The daemon as a user meets it: the real kv7orsk binary with a private TLM_ROOT.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testSupport/childProcess.h"
#include "testSupport/testRoot.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kDaemon = KV7ORSK_PATH;

// The console lines of the entry, without the log lines that console mode adds.
std::vector<std::string> ConsoleLines(ChildProcess& daemon) {
  std::vector<std::string> lines;
  for (const auto& line : daemon.OutputLines()) {
    for (const char* prefix : {"info: ", "warn: ", "error: "}) {
      if (line.rfind(prefix, 0) == 0) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream stream(ReadFile(path.string()));
  std::string line;
  while (std::getline(stream, line)) {
    lines.push_back(line);
  }
  return lines;
}

class DaemonTest : public ::testing::Test {
 protected:
  // The configuration folder given with -c, with `settings` as its config.ini.
  std::string ConfigFolder(const std::string& settings = "") {
    const std::string folder = m_root.Path() + "/conf";
    WriteFile(folder + "/config/config.ini", settings);
    return folder;
  }
  fs::path LogFolder() const { return m_root.Under("/var/quillane/kv7orsk/logs"); }
  std::vector<fs::path> LogFiles() const {
    std::vector<fs::path> files;
    if (fs::exists(LogFolder())) {
      for (const auto& entry : fs::directory_iterator(LogFolder())) {
        files.push_back(entry.path());
      }
    }
    return files;
  }
  std::map<std::string, std::string> Environment() const { return {{"TLM_ROOT", m_root.Path()}}; }

  // Runs the daemon until it has started, stops it with `signalNumber` and returns it ended.
  void RunUntilStarted(ChildProcess& daemon, int signalNumber = SIGTERM) {
    ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
    daemon.Signal(signalNumber);
    ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  }

  TestRoot m_root;
};

TEST_F(DaemonTest, HelpPrintsTheUsageAndExitsWithoutLogging) {
  ChildProcess daemon(kDaemon, {"-h"}, Environment());
  ASSERT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(daemon.Output(),
            "info: Starting Telemetry service...\n"
            "info: Press Ctrl+C to stop Telemetry service\n"
            "Usage:\n"
            "  kv7orsk [OPTION...]\n"
            "\n"
            "Application Options:\n"
            "  -h, -help       Print usage\n"
            "  -c, -configDir  Directory containing config.ini file\n");
  EXPECT_FALSE(fs::exists(m_root.Under("/var/quillane")));
}

TEST_F(DaemonTest, InterruptAndTerminateStopItCleanly) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalNumber);
    ChildProcess daemon(kDaemon, {"-c", ConfigFolder()}, Environment());
    RunUntilStarted(daemon, signalNumber);
    EXPECT_EQ(ConsoleLines(daemon),
              (std::vector<std::string>{
                  "info: Starting Telemetry service...",
                  "info: Press Ctrl+C to stop Telemetry service", "info: enable console mode",
                  "info: Stopping Telemetry service...", "info: Stopped Telemetry service"}));
    // Console mode shows the log lines too.
    EXPECT_TRUE(daemon.WaitForOutput("[telemetry::App] [tlmApp.cpp"));
  }
}

TEST_F(DaemonTest, ASignalDuringTheStartStopsTheDaemonOnceItRuns) {
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder()}, Environment());
  // The handling is in place before the first line; the signal comes while the daemon starts.
  ASSERT_TRUE(daemon.WaitForOutput("info: Starting Telemetry service..."));
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  auto console = ConsoleLines(daemon);
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), "info: Stopped Telemetry service");
}

TEST_F(DaemonTest, FurtherSignalsDuringTheStopDoNotCutItShort) {
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder()}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  daemon.Signal(SIGINT);
  ASSERT_TRUE(daemon.WaitForOutput("info: Stopping Telemetry service..."));
  daemon.Signal(SIGTERM);
  daemon.Signal(SIGINT);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("info: Stopped Telemetry service"));
}

TEST_F(DaemonTest, TheLogFileOpensWithTheHeaderAndClosesWithTheFooter) {
  const std::string folder = ConfigFolder();
  ChildProcess daemon(kDaemon, {"-c", folder}, Environment());
  RunUntilStarted(daemon);
  auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].filename().string().find("kv7orsk-info-"), std::string::npos);
  auto lines = ReadLines(files[0]);
  ASSERT_GE(lines.size(), 3u);
  // The file starts with a byte-order mark.
  EXPECT_EQ(lines.front(),
            "\xEF\xBB\xBF## Version:'1.0.0.0', Commandline: '" + kDaemon + " -c " + folder + "'");
  EXPECT_EQ(lines.back(), "## Closing log.");
  const std::string text = ReadFile(files[0].string());
  for (const char* expected : {"Telemetry service 1.0.0.0 is starting", "Started TlmApp",
                               "Stopping TlmApp", "Stopped TlmApp"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

TEST_F(DaemonTest, ConfigFolderWithoutItsValueWarnsAndStartsWithTheDefault) {
  WriteFile(m_root.Under("/etc/quillane/kv7orsk/config/config.ini"), "");
  ChildProcess daemon(kDaemon, {"-c"}, Environment());
  RunUntilStarted(daemon);
  const std::string warning =
      "Command line option -c given without a folder, using configuration folder '" +
      m_root.Under("/etc/quillane/kv7orsk") + "'";
  auto console = ConsoleLines(daemon);
  ASSERT_GE(console.size(), 3u);
  EXPECT_EQ(console[2], "warn: " + warning);
  EXPECT_TRUE(daemon.WaitForOutput("Settings config loaded, file: " +
                                   m_root.Under("/etc/quillane/kv7orsk/config/config.ini")));
  // The warning also reaches the log file.
  auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadFile(files[0].string()).find(warning), std::string::npos);
}

TEST_F(DaemonTest, ALogFolderThatCannotBeMadeFailsTheInitialisation) {
  // A plain file stands where the log folder must go.
  WriteFile(m_root.Under("/var/quillane/kv7orsk/logs"), "");
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder()}, Environment());
  ASSERT_EQ(daemon.Wait(), 1) << daemon.Output();
  auto console = ConsoleLines(daemon);
  ASSERT_GE(console.size(), 2u);
  EXPECT_EQ(console[console.size() - 2], "error: Failed to initialize logging");
  EXPECT_EQ(console.back(), "error: Failed to initialize Telemetry application");
}

TEST_F(DaemonTest, TimeTrackersAreCreatedAsTheSwitchAndTheirNumberSay) {
  struct Case {
    const char* settings;
    std::vector<std::string> created;
  };
  const Case cases[] = {
      {"", {}},
      {"[TimeTracker]\nTrackerNum = 3\n", {}},
      {"[TimeTracker]\nEnabled = true\n", {"TimeTracker0"}},
      {"[TimeTracker]\nEnabled = true\nTrackerNum = 3\n",
       {"TimeTracker0", "TimeTracker1", "TimeTracker2"}},
      {"[TimeTracker]\nEnabled = true\nTrackerNum = 0\n", {}},
      {"[TimeTracker]\nEnabled = true\nTrackerNum = -2\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ChildProcess daemon(kDaemon, {"-c", ConfigFolder(c.settings)}, Environment());
    RunUntilStarted(daemon);
    std::vector<std::string> created;
    const std::string marker = "Created tracker: ";
    for (const auto& line : daemon.OutputLines()) {
      if (size_t at = line.find(marker); at != std::string::npos) {
        created.push_back(line.substr(at + marker.size()));
      }
    }
    EXPECT_EQ(created, c.created);
  }
}

TEST_F(DaemonTest, TheLogForwarderWritesEachTimeEventAsLines) {
  ChildProcess daemon(kDaemon,
                      {"-c", ConfigFolder("[TimeTracker]\nEnabled = true\n"
                                          "[LogForwarder]\nEnabled = true\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Created forwarder: LogForwarder")) << daemon.Output();
  // The first shot comes within a second of the subscription.
  ASSERT_TRUE(daemon.WaitForOutput(
      "forwarder: LogForwarder, tracker: TimeTracker0, event: TimeEvent"))
      << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("   platformParam: Macos params"));
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  // The same lines reach the log file.
  auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ReadFile(files[0].string());
  for (const char* expected :
       {"forwarder: LogForwarder, tracker: TimeTracker0, type: SubscribeStart",
        "forwarder: LogForwarder, tracker: TimeTracker0, event: TimeEvent",
        "   platformOverride: Macos override"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace telemetry::testing
