// The Endpoint Security client in the running daemon, driven through the control socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "daemonFixture.h"
#include "testSupport/controlClient.h"

namespace telemetry::testing {
namespace {

constexpr const char* kSettings =
    "[MacESMonitor]\nEnabled = true\n[Log]\nLogLevel = \"trace\"\nConsoleLogLevel = \"trace\"\n";

class EsDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the daemon trusts its entitlements only as root's: needs root";
    }
    m_daemon = InstallDaemon(m_root.Path(), kDaemon);
  }
  std::string m_daemon;
};

TEST_F(EsDaemonTest, WithEntitlementsTheClientSubscribesAndMessagesReachIt) {
  WriteEntitlements(m_daemon, {"kv7orsk.test.client"});
  ChildProcess daemon(m_daemon, {"-c", ConfigFolder(kSettings)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Started ESMonitor.")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("kv7orsk.test.client"));
  ASSERT_TRUE(daemon.WaitForOutput("Successfully subscribed to ES events")) << daemon.Output();

  auto control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->Request(R"({"kind":"es.state"})"),
            R"({"attempts":1,"clients":[[9,15,116,117,111]],"ok":true})");
  const std::string exec =
      R"({"kind":"es.exec","process":{"pid":4242,"euid":501,)"
      R"("path":"/Applications/Notes.app/Contents/MacOS/Notes"}})";
  EXPECT_EQ(control->Request(exec), R"({"delivered":1,"ok":true})");
  EXPECT_TRUE(daemon.WaitForOutput("Received ES event type 9.")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Notify process event type 9, pid 4242"));

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Destory the esclient."));
  EXPECT_TRUE(daemon.WaitForOutput("Stopped ESMonitor."));
}

TEST_F(EsDaemonTest, AClientNotYetPermittedIsRetriedWhileTheDaemonRuns) {
  WriteEntitlements(m_daemon, {"kv7orsk.test.client"});
  WriteStartLines(m_root.Path(), {R"({"kind":"es.client","result":4})"});
  ChildProcess daemon(m_daemon, {"-c", ConfigFolder(kSettings)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Reschedule to create esclient.")) << daemon.Output();

  auto control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->Request(R"({"kind":"es.state"})"), R"({"attempts":1,"clients":[],"ok":true})");

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Destory the esclient."));
}

TEST_F(EsDaemonTest, WithoutEntitlementsTheStartFails) {
  ChildProcess daemon(m_daemon, {"-c", ConfigFolder(kSettings)}, Environment());
  ASSERT_EQ(daemon.Wait(), 1) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("Unable to fetch current entitlements"));
  EXPECT_TRUE(daemon.WaitForOutput("error: Failed to start Telemetry application"));
  EXPECT_FALSE(daemon.WaitForOutput("Try to create the esclient.", std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace telemetry::testing
