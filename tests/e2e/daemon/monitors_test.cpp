// The process and session monitors in the running daemon: process records from the audit pipe
// through the native module before macOS 14, Endpoint Security execs and console-user changes
// through the control socket from macOS 14 on.
#include <bsm/Control.h>
#include <bsm/audit_kevents.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemonFixture.h"
#include "testSupport/controlClient.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/loginHistory.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

namespace bsm = platform::bsm::control;
using namespace std::chrono_literals;

constexpr const char* kTrace = "[Log]\nLogLevel = \"trace\"\nConsoleLogLevel = \"trace\"\n";
// Process ids above Linux's largest: processes that have ended.
constexpr uint32_t kPid = 4194400;
// How long a stopping daemon may take: nothing it stops waits for a timer.
constexpr std::chrono::seconds kPromptExit(10);

TEST_F(DaemonTest, BeforeMacOS14AuditRecordsReachTheProcessTableThroughTheNativeModule) {
  WriteSystemVersion(m_root.Path(), "13.6");
  const std::string pipe = m_root.Under("/dev/auditpipe");
  ASSERT_TRUE(bsm::MakeFeed(pipe));
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder(kTrace)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Register user event callback from Native Lib."));
  EXPECT_TRUE(daemon.WaitForOutput("Register process event callback from Native Lib."));
  EXPECT_TRUE(daemon.WaitForOutput("Started the process monitor."));

  const bsm::Subject shell{.auid = 501, .euid = 501, .ruid = 501, .pid = kPid, .sid = 100009};
  const std::string records =
      bsm::RecordWriter(AUE_EXECVE).WithExecArgs({"ls", "-l"}).WithPath("/bin/ls")
          .WithSubject(shell).WithReturn32(0, 0).Finish() +
      bsm::RecordWriter(AUE_EXIT).WithExit(0, 0).WithSubject(shell).WithReturn32(0, 0).Finish();
  // The sources open their queues as they start: the feed is taken once one reads.
  ASSERT_TRUE(WaitFor([&] { return bsm::Feed(pipe, records); })) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Received native process data with processId: " +
                                   std::to_string(kPid) + ", event type: 200"))
      << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Received native process data with processId: " +
                                   std::to_string(kPid) + ", event type: 201"));
  EXPECT_TRUE(daemon.WaitForOutput("Notify process event to all subscribers."));

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kPromptExit), 0) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Stopped the process monitor."));
  EXPECT_TRUE(daemon.WaitForOutput("Unregister process event callback from Native Lib."));
  EXPECT_TRUE(daemon.WaitForOutput("Unregister user event callback from Native Lib."));
  // The daemon's stop lets every native source go, those nobody registered included.
  for (const char* kind :
       {"Process", "AppChange", "AppCrash", "AppHang", "AppUnresponsive", "User", "SystemUpdate",
        "SystemCrash", "Service"}) {
    EXPECT_TRUE(daemon.WaitForOutput(std::string("unregister") + kind + "EventsCallback",
                                     std::chrono::milliseconds(0)))
        << kind;
  }
}

TEST_F(DaemonTest, WithoutItsAuditPipeTheProcessMonitorSaysSoAndStartsOnceThePipeIsThere) {
  WriteSystemVersion(m_root.Path(), "13.6");
  const std::string pipe = m_root.Under("/dev/auditpipe");
  // Clients talk only to the daemon's own executable at its own path.
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  ChildProcess daemon(installed, {"-c", ConfigFolder(kTrace)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput(
      "The native process source did not start; the next subscription tries again.", 0ms));
  EXPECT_TRUE(daemon.WaitForOutput("The process monitor did not start, status: Unexpected", 0ms))
      << daemon.Output();
  EXPECT_FALSE(daemon.WaitForOutput("Started the process monitor.", 0ms));

  // The pipe appears; the next subscriber of the process monitor (the process tracker, which a
  // client's subscription starts) brings it up.
  ASSERT_TRUE(bsm::MakeFeed(pipe));
  const std::string client = ORSKAPI_EVENTS_PATH;
  ChildProcess starts(client, {"-n", "2", "ProcessTracker", "Application Start"}, Environment());
  ASSERT_EQ(starts.Wait(), 0) << starts.Output() << daemon.Output();
  EXPECT_EQ(starts.OutputLines(), (std::vector<std::string>{"SubscribeStart ProcessTracker",
                                                            "SubscribeComplete ProcessTracker"}));
  EXPECT_TRUE(daemon.WaitForOutput("Started the process monitor.")) << daemon.Output();
  const bsm::Subject shell{.auid = 501, .euid = 501, .ruid = 501, .pid = kPid, .sid = 100009};
  const std::string exec = bsm::RecordWriter(AUE_EXECVE).WithExecArgs({"ls"}).WithPath("/bin/ls")
                               .WithSubject(shell).WithReturn32(0, 0).Finish();
  ASSERT_TRUE(WaitFor([&] { return bsm::Feed(pipe, exec); })) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Received native process data with processId: " +
                                   std::to_string(kPid) + ", event type: 200"))
      << daemon.Output();

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kPromptExit), 0) << daemon.Output();
}

class SessionDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the daemon trusts its entitlements only as root's: needs root";
    }
    m_daemon = InstallDaemon(m_root.Path(), kDaemon);
    WriteEntitlements(m_daemon, {"kv7orsk.test.client"});
  }

  // Tells the daemon's stand-in that `user` is at the console.
  static void Console(ControlClient& control, const std::string& user) {
    ASSERT_EQ(control.Request(R"({"kind":"sc.consoleUser","user":")" + user + R"("})"),
              R"({"ok":true})");
  }

  std::string m_daemon;
};

TEST_F(SessionDaemonTest, ConsoleUsersBecomeSessionEventsAndExecsReachTheProcessTable) {
  WriteLoginHistory(m_root.Path(), {{kBootRecord, "reboot", "~", 1000},
                                    {kLoginRecord, "bob", "console", 1100}});
  ChildProcess daemon(
      m_daemon,
      {"-c", ConfigFolder(std::string(kTrace) +
                          "[MacESMonitor]\nEnabled = true\n[SessionEventSource]\nEnabled = true\n")},
      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Successfully subscribed to ES events")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Started the process monitor."));
  auto control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
  ASSERT_TRUE(control);

  // Nobody is at the console yet: once the same is reported, the source watches it.
  ASSERT_TRUE(WaitFor([&] {
    Console(*control, "");
    return daemon.WaitForOutput("User  is not updated.", std::chrono::milliseconds(50));
  })) << daemon.Output();

  AppendLoginHistory(m_root.Path(), {{kLoginRecord, "alice", "console", 1200}});
  Console(*control, "alice");
  EXPECT_TRUE(daemon.WaitForOutput("Send event with user alice, type 1 and timestamp 1200000000"))
      << daemon.Output();
  Console(*control, "bob");
  EXPECT_TRUE(daemon.WaitForOutput("Send event with user bob, type 5 and timestamp 1100000000"));
  EXPECT_TRUE(daemon.WaitForOutput("Handle Switch Session Event with user bob"));
  Console(*control, "alice");
  EXPECT_TRUE(daemon.WaitForOutput("Send event with user alice, type 5 and timestamp 1200000000"));

  // A lock of alice's session, from Endpoint Security.
  EXPECT_EQ(control->Request(R"({"kind":"es.lock","user":"alice"})"),
            R"({"delivered":1,"ok":true})");
  EXPECT_TRUE(daemon.WaitForOutput("Receive Session Event with type 3 for user alice"));

  AppendLoginHistory(m_root.Path(), {{kLogoutRecord, "alice", "console", 1300}});
  Console(*control, "loginwindow");
  EXPECT_TRUE(daemon.WaitForOutput("Send event with user alice, type 2 and timestamp 1200000000"));

  // An exec reaches the process monitor.
  EXPECT_EQ(control->Request(R"({"kind":"es.exec","process":{"pid":4242,"ppid":1,"euid":501,)"
                             R"("path":"/Applications/Notes.app/Contents/MacOS/Notes"}})"),
            R"({"delivered":1,"ok":true})");
  EXPECT_TRUE(daemon.WaitForOutput("Received process callback with processId: 4242, event type: 9"));
  EXPECT_TRUE(daemon.WaitForOutput("Notify process event to all subscribers."));

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kPromptExit), 0) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Stopped the process monitor."));
}

TEST_F(SessionDaemonTest, TheSessionEventSourceAloneStartsWithoutLockEvents) {
  ChildProcess daemon(
      m_daemon, {"-c", ConfigFolder(std::string(kTrace) + "[SessionEventSource]\nEnabled = true\n")},
      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("ES Monitor has not been initialized when start session monitor"));
  // Without Endpoint Security the process monitor has no source on macOS 14.
  EXPECT_TRUE(daemon.WaitForOutput("EsMonitor has not been initialized when start process monitor"));
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kPromptExit), 0) << daemon.Output();
}

}  // namespace
}  // namespace telemetry::testing
