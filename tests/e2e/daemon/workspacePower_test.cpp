// The workspace and power monitors in the running daemon: screen-saver notifications posted by
// other processes, and power messages through the control socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "daemonFixture.h"
#include "testSupport/controlClient.h"
#include "testSupport/loginHistory.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

constexpr const char* kTrace = "[Log]\nLogLevel = \"trace\"\nConsoleLogLevel = \"trace\"\n";
constexpr std::chrono::seconds kPromptExit(10);

class WorkspaceDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "posting as other users needs root";
    }
    // The other users' posters reach the notification folder inside the root.
    ::chmod(m_root.Path().c_str(), 0755);
  }

  // Posts `name` from a process of its own running as `uid`; whether some process observed it.
  static bool PostAs(uid_t uid, const std::string& name) {
    ChildProcess poster(POST_NOTIFICATION_PATH,
                        {"--uid", std::to_string(uid), "--gid", std::to_string(uid), name, "-"});
    poster.Wait();
    return poster.Output().find("posted to 0 observers") == std::string::npos &&
           poster.Output().find("posted to") != std::string::npos;
  }
};

TEST_F(WorkspaceDaemonTest, ScreenSaverNotificationsOfTheConsoleUserArePublished) {
  // "daemon" (uid 1) is at the console; "nobody" is not.
  WriteLoginHistory(m_root.Path(), {{kBootRecord, "reboot", "~", 1000},
                                    {kLoginRecord, "daemon", "console", 1100}});
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder(std::string(kTrace) +
                                                   "[MacWSMonitor]\nEnabled = true\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Registered for com.vasqd.Skimbel.screensaver.didstart."));
  EXPECT_TRUE(daemon.WaitForOutput("Registered for com.vasqd.Skimbel.screensaver.didstop."));

  // Another user's post is dropped; the console user's, posted after it, is published.
  ASSERT_TRUE(WaitFor([] { return PostAs(65534, "com.vasqd.Skimbel.screensaver.didstart"); }))
      << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("from uid 65534")) << daemon.Output();
  ASSERT_TRUE(PostAs(1, "com.vasqd.Skimbel.screensaver.didstop"));
  EXPECT_TRUE(daemon.WaitForOutput("Publishing event com.vasqd.Skimbel.screensaver.didstop"))
      << daemon.Output();
  EXPECT_FALSE(daemon.WaitForOutput("Publishing event com.vasqd.Skimbel.screensaver.didstart",
                                    std::chrono::milliseconds(0)));

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kPromptExit), 0) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Un-Registering from Distributed Notifications."));
}

TEST_F(DaemonTest, PowerMessagesThroughTheControlSocketArePublishedAndAcknowledged) {
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder(std::string(kTrace) +
                                                   "[IOPwrMonitor]\nEnabled = true\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Starting IOPwrMonitor"));
  auto control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
  ASSERT_TRUE(control);
  // The sleep messages come back acknowledged; the wake ones are not waited for.
  EXPECT_EQ(control->Request(R"({"kind":"iokit.power","message":"canSleep","wait":10000})"),
            R"({"acknowledged":1,"delivered":1,"id":1,"ok":true})");
  EXPECT_EQ(control->Request(R"({"kind":"iokit.power","message":"willSleep","wait":10000})"),
            R"({"acknowledged":1,"delivered":1,"id":2,"ok":true})");
  EXPECT_TRUE(daemon.WaitForOutput("Publishing Sleep(")) << daemon.Output();
  EXPECT_EQ(control->Request(R"({"kind":"iokit.power","message":"willPowerOn"})"),
            R"({"acknowledged":0,"delivered":1,"id":3,"ok":true})");
  EXPECT_EQ(control->Request(R"({"kind":"iokit.power","message":"hasPoweredOn"})"),
            R"({"acknowledged":0,"delivered":1,"id":4,"ok":true})");
  EXPECT_TRUE(daemon.WaitForOutput("Publishing Wake(")) << daemon.Output();

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kPromptExit), 0) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Un-Registering from IOKit Power Notifications."));
  EXPECT_TRUE(daemon.WaitForOutput("Exit StartProcessingNotifs()"));
}

}  // namespace
}  // namespace telemetry::testing
