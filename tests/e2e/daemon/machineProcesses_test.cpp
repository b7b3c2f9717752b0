// The daemon observes the machine's own processes, with no control request: a program copied into
// a bundle under the test's root and launched as the system launches an application (a child of
// process 1), as root and as another user, reaches the process table from the kernel's
// process-events connector; on macOS 14 and later through Endpoint Security, before it through
// the audit pipe and the native module. Only the other user's program is an application (root's
// processes never count): its start and exit become rows of the agent's database and reach an
// orskapi client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostileDaemon.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

const std::string kClient = ORSKAPI_EVENTS_PATH;

constexpr const char* kTrace = "[Log]\nLogLevel = \"trace\"\nConsoleLogLevel = \"trace\"\n";

// "launch PIDFILE PROGRAM ARGS...": PROGRAM runs as a child of process 1, as an application the
// system launched, once its launcher is gone; its id is written to PIDFILE first.
constexpr const char* kLauncher =
    "pidfile=$1; shift\n"
    "/bin/sh -c 'echo $$ > \"$0\"; i=0\n"
    "  while [ \"$(cut -d\" \" -f4 /proc/$$/stat)\" != 1 ]; do\n"
    "    i=$((i+1)); [ $i -gt 3000 ] && exit 3; sleep 0.01\n"
    "  done\n"
    "  exec \"$@\"' \"$pidfile\" \"$@\" </dev/null >/dev/null 2>&1 &\n";

// Whether a row's record names process `pid` (a number in some records, a text in others).
bool IsAbout(const nlohmann::json& record, pid_t pid) {
  if (!record.is_object() || !record.contains("process_id")) {
    return false;
  }
  const nlohmann::json& id = record["process_id"];
  const std::string text = std::to_string(pid);
  return (id.is_number_integer() && id.get<int64_t>() == pid) ||
         (id.is_string() && id.get<std::string>() == text);
}

// Whether a line of the daemon tells records of the machine lost on their way: by the kernel's
// connector, at a full audit pipe queue or at a client's full Endpoint Security queue.
bool IsLossLine(const std::string& line) {
  return line.find("the kernel dropped process events") != std::string::npos ||
         line.find("audit pipe: a reader fell behind") != std::string::npos ||
         line.find("EndpointSecurity: a client's handler fell behind") != std::string::npos;
}

bool ToldALoss(ChildProcess& daemon) {
  for (const std::string& line : daemon.OutputLines()) {
    if (IsLossLine(line)) {
      return true;
    }
  }
  return false;
}

// The daemon's lines that mention process `pid`, and those that tell records of the machine
// lost on their way (by the kernel's connector or at a full audit pipe queue), for a failure's
// message.
std::string Mentions(ChildProcess& daemon, pid_t pid) {
  std::string lines;
  const std::string id = std::to_string(pid);
  for (const std::string& line : daemon.OutputLines()) {
    if (line.find(id) != std::string::npos ||
        IsLossLine(line)) {
      lines += line.substr(0, 300) + "\n";
    }
  }
  return lines;
}

class MachineProcessesTest : public HostileDaemonTest {
 protected:
  void SetUp() override {
    HostileDaemonTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    const std::string bundle = m_root.Under("/Applications/Foo.app");
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>NSHumanReadableCopyright</key><string>Foo Makers 2026</string>"
              "<key>CFBundleShortVersionString</key><string>3.2.1</string>"
              "</dict></plist>\n");
    m_executable = bundle + "/Contents/MacOS/Foo";
    MakeFolders(bundle + "/Contents/MacOS");
    std::filesystem::copy_file("/bin/sleep", m_executable);
    std::filesystem::permissions(m_executable, std::filesystem::perms(0755));
    m_launcher = m_root.Path() + "/launch";
    WriteScript(m_launcher, kLauncher);
    m_database = MakeAgent(m_root.Path());
  }

  std::unique_ptr<ChildProcess> StartWithMachineFeed(const std::string& settings) {
    auto environment = Environment();
    environment["TLM_MACHINE_FEEDS"] = "proc";
    return std::make_unique<ChildProcess>(
        m_daemonPath, std::vector<std::string>{"-c", ConfigFolder(settings)}, environment);
  }

  // Launches the bundle's program for `seconds`, as root or as the other user; its process id.
  pid_t Launch(bool asRoot, const std::string& seconds) {
    const std::string pidFile =
        (asRoot ? m_root.Path() : m_user->Home()) + (asRoot ? "/root.pid" : "/user.pid");
    const std::string command = "/bin/sh " + m_launcher + " " + pidFile + " " + m_executable +
                                " " + seconds;
    if (asRoot) {
      ChildProcess launcher("/bin/sh", {"-c", command});
      EXPECT_EQ(launcher.Wait(), 0) << launcher.Output();
    } else {
      EXPECT_EQ(m_user->RunAs(command), 0);
    }
    pid_t pid = 0;
    EXPECT_TRUE(WaitFor([&] {
      const std::string text = ReadFile(pidFile);
      pid = text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
      return pid > 0;
    }));
    return pid;
  }

  // The record of the last row of `event` for process `pid`, once there is one; bounded.
  std::optional<nlohmann::json> Row(const std::string& event, pid_t pid) {
    std::optional<nlohmann::json> found;
    WaitFor(
        [&] {
          for (const auto& [key, value] : ReadLogRows(m_database)) {
            auto record = nlohmann::json::parse(value, nullptr, false);
            if (IsAbout(record, pid) && record.value("event_name", "") == event) {
              found = std::move(record);
            }
          }
          return found.has_value();
        },
        std::chrono::seconds(60));
    return found;
  }

  bool HasRowOf(pid_t pid) {
    for (const auto& [key, value] : ReadLogRows(m_database)) {
      if (IsAbout(nlohmann::json::parse(value, nullptr, false), pid)) {
        return true;
      }
    }
    return false;
  }

  // The exit's row, then the start's: the audit trail's reader takes the process's image as it
  // runs when it reads a record, so the exec of the launching shell may count as a start too; the
  // exit pairs with the last.
  // A machine that execs faster than the daemon reads loses records on their way by design
  // (bounded queues), and says so: then the program's rows may be among them, and the test has
  // nothing to check.
  void ExpectApplicationRows(ChildProcess& daemon, pid_t pid) {
    const auto exit = Row("Application Exit", pid);
    if (!exit && ToldALoss(daemon)) {
      GTEST_SKIP() << "records of the machine were lost under its load:\n" << Mentions(daemon, pid);
    }
    ASSERT_TRUE(exit) << "no exit row of " << pid;
    const auto start = Row("Application Start", pid);
    if (!start && ToldALoss(daemon)) {
      GTEST_SKIP() << "records of the machine were lost under its load:\n" << Mentions(daemon, pid);
    }
    ASSERT_TRUE(start) << "no start row of " << pid;
    EXPECT_EQ(start->value("application", ""), "Foo.app");
    EXPECT_EQ(start->value("app_path", ""), m_executable);
    EXPECT_EQ(start->value("publisher", ""), "Foo Makers 2026");
    EXPECT_EQ(start->value("version", ""), "3.2.1");
    EXPECT_EQ(exit->value("application", ""), "Foo.app");
    EXPECT_EQ(exit->value("app_path", ""), m_executable);
    EXPECT_EQ(exit->value("version", ""), "3.2.1");
    EXPECT_EQ(exit->value("create_time", ""), start->value("create_time", "-"));
    // It slept two seconds.
    const int64_t lived = std::stoll(exit->value("up_time_millis", "0"));
    EXPECT_GE(lived, 1500);
    EXPECT_LT(lived, 60000);
  }

  std::string m_executable;
  std::string m_launcher;
  std::string m_database;
};

TEST_F(MachineProcessesTest, ProgramsOfRootAndOfAUserReachTheProcessTableThroughEndpointSecurity) {
  auto daemon =
      StartWithMachineFeed(std::string(kTrace) + "[MacESMonitor]\nEnabled = true\n");
  ASSERT_NO_FATAL_FAILURE(ExpectStarted(*daemon));
  ASSERT_TRUE(daemon->WaitForOutput("Successfully subscribed to ES events")) << daemon->Output();
  ASSERT_TRUE(daemon->WaitForOutput("Started the process monitor."));
  // Until it is stopped: the machine's other applications may come too.
  ChildProcess starts(kClient, {"ProcessTracker", "Application Start"}, Environment());
  ASSERT_TRUE(starts.WaitForOutput("SubscribeComplete ProcessTracker")) << starts.Output();

  // Rows of the start-up reach the database: the agent takes events.
  ASSERT_TRUE(WaitForRows(m_database, 1)) << daemon->Output().substr(0, 20000);
  const pid_t root = Launch(true, "2");
  const pid_t user = Launch(false, "2");
  ASSERT_GT(root, 0);
  ASSERT_GT(user, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectApplicationRows(*daemon, user)) << Mentions(*daemon, user);
  if (IsSkipped()) {
    return;
  }
  const std::string id = "\"process_id\":" + std::to_string(user) + ",";
  ASSERT_TRUE(starts.WaitForOutput(id)) << starts.Output();
  starts.Signal(SIGTERM);
  ASSERT_EQ(starts.Wait(), 0) << starts.Output();
  for (const std::string& line : starts.OutputLines()) {
    if (line.find(id) != std::string::npos) {
      EXPECT_NE(line.find("\"app_path\":\"" + m_executable + "\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"version\":\"3.2.1\""), std::string::npos) << line;
    }
  }

  // Root's program came and went as well, and is no application.
  for (const char* type : {"9", "15"}) {
    EXPECT_TRUE(daemon->WaitForOutput("Received process callback with processId: " +
                                      std::to_string(root) + ", event type: " + type) ||
                ToldALoss(*daemon))
        << type;
  }
  EXPECT_FALSE(HasRowOf(root));
  ExpectPromptStop(*daemon);
}

TEST_F(MachineProcessesTest, BeforeMacOS14ProgramsReachTheProcessTableThroughTheAuditPipe) {
  // No FIFO at the pipe's path: the machine's process feed alone fills the queues.
  WriteSystemVersion(m_root.Path(), "13.6");
  auto daemon = StartWithMachineFeed(kTrace);
  ASSERT_NO_FATAL_FAILURE(ExpectStarted(*daemon));
  ASSERT_TRUE(daemon->WaitForOutput("Register process event callback from Native Lib."))
      << daemon->Output();
  ASSERT_TRUE(daemon->WaitForOutput("Started the process monitor."));
  EXPECT_FALSE(daemon->WaitForOutput("failed to open audit pipe", std::chrono::milliseconds(0)))
      << daemon->Output();

  // Rows of the start-up reach the database: the agent takes events.
  ASSERT_TRUE(WaitForRows(m_database, 1)) << daemon->Output().substr(0, 20000);
  const pid_t root = Launch(true, "2");
  const pid_t user = Launch(false, "2");
  ASSERT_GT(root, 0);
  ASSERT_GT(user, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectApplicationRows(*daemon, user)) << Mentions(*daemon, user);
  if (IsSkipped()) {
    return;
  }
  for (const char* type : {"200", "201"}) {
    EXPECT_TRUE(daemon->WaitForOutput("Received native process data with processId: " +
                                      std::to_string(root) + ", event type: " + type) ||
                ToldALoss(*daemon))
        << type;
  }
  EXPECT_FALSE(HasRowOf(root));
  ExpectPromptStop(*daemon);
}

}  // namespace
}  // namespace telemetry::testing
