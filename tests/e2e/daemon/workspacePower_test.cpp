// The workspace and power monitors in the running daemon: screen-saver notifications posted by
// other processes, and power messages through the control socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "daemonFixture.h"
#include "testSupport/controlClient.h"
#include "testSupport/daemonSetup.h"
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
  // "daemon" (uid 1) is at the console, logged in on the first display as Linux records it;
  // "nobody" is not.
  WriteLoginHistory(m_root.Path(), {{kBootRecord, "reboot", "~", 1000},
                                    {kLoginRecord, "daemon", ":0", 1100}});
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

// The properties of the first event line of `client` for `event` of the display tracker.
nlohmann::json DisplayEvent(ChildProcess& client, const std::string& event) {
  const std::string marker = " DisplayEventTracker " + event + " ";
  for (const auto& line : client.OutputLines()) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) {
      return nlohmann::json::parse(line.substr(at + marker.size()), nullptr, false);
    }
  }
  return nlohmann::json();
}

TEST_F(WorkspaceDaemonTest, ScreenSaverAndPowerNotificationsReachClientsAsDisplayEvents) {
  WriteLoginHistory(m_root.Path(), {{kBootRecord, "reboot", "~", 1000},
                                    {kLoginRecord, "daemon", "console", 1100}});
  WriteStartLines(m_root.Path(), {R"({"kind":"sc.consoleUser","user":"daemon"})"});
  // Clients talk only to the daemon's own executable at its own path.
  ChildProcess daemon(InstallDaemon(m_root.Path(), kDaemon),
                      {"-c", ConfigFolder("[MacWSMonitor]\nEnabled = true\n"
                                          "[IOPwrMonitor]\nEnabled = true\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();

  const std::string client = ORSKAPI_EVENTS_PATH;
  ChildProcess on(client, {"-n", "3", "DisplayEventTracker", "Screen Saver On"}, Environment());
  ChildProcess sleep(client, {"-n", "3", "DisplayEventTracker", "Sleep"}, Environment());
  ChildProcess wake(client, {"-n", "3", "DisplayEventTracker", "Wake"}, Environment());
  for (ChildProcess* c : {&on, &sleep, &wake}) {
    ASSERT_TRUE(c->WaitForOutput("SubscribeComplete DisplayEventTracker")) << c->Output();
  }

  ASSERT_TRUE(WaitFor([] { return PostAs(1, "com.vasqd.Skimbel.screensaver.didstart"); }))
      << daemon.Output();
  auto control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->Request(R"({"kind":"iokit.power","message":"canSleep","wait":10000})"),
            R"({"acknowledged":1,"delivered":1,"id":1,"ok":true})");
  EXPECT_EQ(control->Request(R"({"kind":"iokit.power","message":"willSleep","wait":10000})"),
            R"({"acknowledged":1,"delivered":1,"id":2,"ok":true})");
  EXPECT_EQ(control->Request(R"({"kind":"iokit.power","message":"hasPoweredOn"})"),
            R"({"acknowledged":0,"delivered":1,"id":3,"ok":true})");

  for (ChildProcess* c : {&on, &sleep, &wake}) {
    ASSERT_EQ(c->Wait(kPromptExit), 0) << c->Output() << daemon.Output();
  }
  const auto screen = DisplayEvent(on, "Screen Saver On");
  ASSERT_TRUE(screen.is_object()) << on.Output();
  EXPECT_EQ(screen.value("user", "-"), "daemon");
  EXPECT_EQ(screen.value("event_status", ""), "complete");
  for (auto [c, name] : {std::pair{&sleep, "Sleep"}, std::pair{&wake, "Wake"}}) {
    const auto power = DisplayEvent(*c, name);
    ASSERT_TRUE(power.is_object()) << name << ": " << c->Output();
    EXPECT_TRUE(power.contains("duration_millis")) << power.dump();
    EXPECT_EQ(power.value("event_status", ""), "complete");
  }

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kPromptExit), 0) << daemon.Output();
}

}  // namespace
}  // namespace telemetry::testing
