// The device event tracker in the running daemon: boots and shutdowns from the login records
// reported once across restarts, kernel panics from the diagnostic reports as rows of the
// analytics agent's database.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemonFixture.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/loginHistory.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

const std::string kClient = ORSKAPI_EVENTS_PATH;
constexpr const char* kTrace = "[Log]\nLogLevel = \"trace\"\nConsoleLogLevel = \"trace\"\n";

class DeviceEventsDaemonTest : public DaemonTest {
 protected:
  std::string CacheFile() const {
    return m_root.Under("/var/quillane/kv7orsk/cache/trackers/deviceEvents.json");
  }

  // A panic report of the machine becomes a "System Crash" and then an "Unexpected Shutdown"
  // row, with `deviceSettings` added to the tracker's section; the daemon's output.
  std::string ExpectPanicRows(const std::string& deviceSettings) {
    const std::string database = MakeAgent(m_root.Path());
    WriteFile(m_root.Under("/Library/Logs/DiagnosticReports/Kernel-2024-01-15-100000.panic"),
              "Mon Jan 15 10:00:00 2024\n"
              "\n"
              "*** Panic Report ***\n"
              "panic(cpu 0 caller 0xffffff80002c5a0b): Kernel trap at 0xffffff7f8a1b2c3d, type "
              "14=page fault\n"
              "Backtrace (CPU 0), Frame : Return Address\n"
              "0xffffff80a1b2bd50 : 0xffffff8000222fda \n"
              "BSD Process Name Corresponding To Current Thread: kernel_task\n"
              "Mac OS version:\n"
              "19H2\n");
    ChildProcess daemon(
        kDaemon,
        {"-c", ConfigFolder(std::string(kTrace) +
                            "[DeviceEventTracker]\nSystemCrashSamplingInterval = 1\n" +
                            deviceSettings +
                            // The machine's own devices and assets stay out of the rows.
                            "[HWDeviceTracker]\nEnabled = false\n"
                            "[AssetInfoTracker]\nEnabled = false\n"
                            "[NetTracker]\nEnabled = false\n")},
        Environment());
    EXPECT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
    EXPECT_TRUE(WaitForRows(database, 2)) << daemon.Output();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();

    std::vector<std::string> names;
    for (const auto& [key, value] : ReadLogRows(database)) {
      const auto record = nlohmann::json::parse(value, nullptr, false);
      EXPECT_TRUE(record.is_object()) << value;
      EXPECT_EQ(record.value("event_type", ""), "devices") << value;
      names.push_back(record.value("event_name", ""));
      if (names.back() == "Unexpected Shutdown") {
        EXPECT_EQ(record.value("reason", ""), "system crash") << value;
      }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"System Crash", "Unexpected Shutdown"}));
    return daemon.Output();
  }
};

TEST_F(DeviceEventsDaemonTest, ABootIsReportedOnceAcrossRestartsThroughTheCacheFile) {
  // A shutdown at 1 900 s, then the boot at 2 000.5 s.
  WriteLoginHistory(m_root.Path(), {{kShutdownRecord, "shutdown", "~", 1900},
                                    {kBootRecord, "reboot", "~", 2000, 500000}});
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  {
    ChildProcess daemon(installed, {"-c", ConfigFolder(kTrace)}, Environment());
    ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
    // The client's subscription starts the tracker; the check comes five seconds later. The
    // client stays until both checks are done: its leaving would stop the tracker between them.
    const auto subscribed = std::chrono::steady_clock::now();
    ChildProcess client(kClient, {"DeviceEventTracker", "Boot"}, Environment());
    ASSERT_TRUE(client.WaitForOutput("Delta DeviceEventTracker Boot {"))
        << client.Output() << daemon.Output();
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed, 4s);
    ASSERT_TRUE(daemon.WaitForOutput("Saved device events cache to file: " + CacheFile() +
                                     ". Device Boot time: 2000500, Device Shutdown time: "
                                     "1900000."))
        << daemon.Output();
    client.Signal(SIGTERM);
    ASSERT_EQ(client.Wait(), 0) << client.Output() << daemon.Output();
    const auto lines = client.OutputLines();
    ASSERT_EQ(lines.size(), 3u) << client.Output();
    EXPECT_EQ(lines[0], "SubscribeStart DeviceEventTracker");
    EXPECT_EQ(lines[1], "SubscribeComplete DeviceEventTracker");
    EXPECT_EQ(lines[2].rfind("Delta DeviceEventTracker Boot {", 0), 0u) << lines[2];
    EXPECT_TRUE(daemon.WaitForOutput("Raising Device Shutdown Event.", 0ms));
    EXPECT_EQ(ReadFile(CacheFile()),
              "{\n    \"bootTime\": 2000500,\n    \"shutdownTime\": 1900000\n}\n");
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  }

  // After a restart within the same boot neither time is new.
  ChildProcess daemon(installed, {"-c", ConfigFolder(kTrace)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ChildProcess client(kClient, {"-n", "3", "DeviceEventTracker", "Boot"}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Ignoring redundant Device Boot Event.")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Ignoring redundant Device Shutdown Event."));
  EXPECT_TRUE(daemon.WaitForOutput("No change in boot(2000500) & shutdown(1900000) times. "
                                   "Ignoring cache update."));
  // The client has had its subscription confirmed before it is stopped, so its two lines are
  // there whatever the order in which the two processes ran.
  ASSERT_TRUE(client.WaitForOutput("SubscribeComplete DeviceEventTracker")) << client.Output();
  client.Signal(SIGTERM);
  ASSERT_EQ(client.Wait(), 0) << client.Output();
  EXPECT_EQ(client.OutputLines().size(), 2u) << client.Output();
  EXPECT_FALSE(daemon.WaitForOutput("Raising Device Boot Event.", 0ms));
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

TEST_F(DeviceEventsDaemonTest, APanicReportBecomesASystemCrashThenAnUnexpectedShutdownRow) {
  ExpectPanicRows("");
}

// A cache folder that the options name but that must not be used (here a link to a folder of
// the user's choosing) is refused: the built-in folder serves, and the panic still comes.
TEST_F(DeviceEventsDaemonTest, ARefusedCacheFolderStillGivesThePanicRows) {
  MakeFolders(m_root.Path() + "/elsewhere");
  ASSERT_EQ(::symlink((m_root.Path() + "/elsewhere").c_str(), (m_root.Path() + "/link").c_str()),
            0);
  const std::string output =
      ExpectPanicRows("CachePath = \"" + m_root.Path() + "/link\"\n");
  EXPECT_NE(output.find("Cache directory " + m_root.Path() + "/link is a symbolic link; using " +
                        m_root.Under("/var/quillane/kv7orsk/cache/trackers") + " instead."),
            std::string::npos)
      << output;
  EXPECT_TRUE(std::filesystem::is_empty(m_root.Path() + "/elsewhere"));
}

}  // namespace
}  // namespace telemetry::testing
