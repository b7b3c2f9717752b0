// The daemon as a user meets it: the real kv7orsk binary with a private TLM_ROOT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemonFixture.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// The native module's own lines go to the daemon's log file at their levels, under its own
// logger, and none to standard error.
TEST_F(DaemonTest, TheNativeModulesLinesReachTheLogFile) {
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder("[Log]\nLogLevel = \"debug\"\n")},
                      Environment());
  RunUntilStarted(daemon);
  bool found = false;
  for (const auto& file : LogFiles()) {
    for (const auto& line : ReadLines(file)) {
      found = found || (line.find(" debug ") != std::string::npos &&
                        line.find("[libPelmora]") != std::string::npos &&
                        line.find("Successfully registered logs collector.") != std::string::npos);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(daemon.Output().find("os_log(com.kv7.libPelmora.dylib"), std::string::npos)
      << daemon.Output();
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

TEST_F(DaemonTest, ARemoteServerThatCannotListenFailsTheStart) {
  // Without the sticky bit others could replace the socket's folder: the server refuses it.
  ASSERT_EQ(::chmod(m_root.Under("/var/tmp").c_str(), 0777), 0);
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder()}, Environment());
  ASSERT_EQ(daemon.Wait(), 1) << daemon.Output();
  auto console = ConsoleLines(daemon);
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), "error: Failed to start Telemetry application");
  EXPECT_TRUE(daemon.WaitForOutput("Failed to start RemoteServer, status: "));
  // The stop still ran, and the log file is closed properly.
  EXPECT_TRUE(daemon.WaitForOutput("Stopped TlmApp"));
  auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadLines(files[0]).back(), "## Closing log.");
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
      // Other trackers are created beside them; only the time trackers count here.
      if (size_t at = line.find(marker + "TimeTracker"); at != std::string::npos) {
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
  ASSERT_TRUE(
      daemon.WaitForOutput("forwarder: LogForwarder, tracker: TimeTracker0, event: TimeEvent"))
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

// Whether a Unix-domain socket at `path` accepts a connection.
bool Accepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (fd < 0 || text.size() >= sizeof(address.sun_path)) {
    if (fd >= 0) {
      ::close(fd);
    }
    return false;
  }
  text.copy(address.sun_path, text.size());
  const bool accepted =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return accepted;
}

TEST_F(DaemonTest, TheRemoteServerListensWhereItsOptionsSay) {
  const std::string builtIn = "8BCEF482-A00E-478F-95D7-7B0D1018A0B2";
  const std::string other = "01234567-89AB-CDEF-0123-456789ABCDEF";
  struct Case {
    std::string settings;
    std::string endpoint;  // empty: no server
  };
  const Case cases[] = {
      {"", builtIn},
      {"[RemoteServer]\nEnabled = false\n", ""},
      {"[RemoteServer]\nEndpointGuid = \"" + other + "\"\n", other},
      // Lower-case digits are read as well.
      {"[RemoteServer]\nEndpointGuid = \"01234567-89ab-cdef-0123-456789abcdef\"\n", other},
      // Not a GUID: the built-in endpoint, and nothing said about it.
      {"[RemoteServer]\nEndpointGuid = \"not-a-guid\"\n", builtIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ChildProcess daemon(kDaemon, {"-c", ConfigFolder(c.settings)}, Environment());
    ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
    // The endpoints something listens on (a socket of an earlier run stays behind, refusing).
    std::vector<std::string> listening;
    for (const auto& entry : fs::directory_iterator(m_root.Under("/var/tmp"))) {
      if (Accepts(entry.path() / "socket")) {
        listening.push_back(entry.path().filename().string());
      }
    }
    EXPECT_EQ(listening, c.endpoint.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{"tvn-ipclib-" + c.endpoint});
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
    EXPECT_EQ(daemon.Output().find("RemoteServer, status"), std::string::npos);
  }
}

}  // namespace
}  // namespace telemetry::testing
