// The daemon's control socket, through which whole-program tests drive its platform stand-ins.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemonFixture.h"
#include "testSupport/controlClient.h"

namespace telemetry::testing {
namespace {

TEST_F(DaemonTest, TheControlSocketServesTheStandInsWhileTheDaemonRuns) {
  WriteStartLines(m_root.Path(), {R"({"kind":"es.client","result":0})", R"({"kind":"es.none"})"});
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder()}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  // A start line that fails is shown; the others apply and the daemon goes on.
  EXPECT_TRUE(daemon.WaitForOutput("warn: " + m_root.Path() +
                                   "/control/kv7orsk.init:2: unknown kind \"es.none\""))
      << daemon.Output();

  auto control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->Request(R"({"kind":"es.state"})"), R"({"attempts":0,"clients":[],"ok":true})");
  EXPECT_EQ(control->Request(R"({"kind":"es.exec","process":{"pid":1}})"),
            R"({"delivered":0,"ok":true})");
  EXPECT_EQ(control->Request("not json"), R"({"error":"the line is not JSON","ok":false})");

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_FALSE(std::filesystem::exists(ControlSocketUnder(m_root.Path())));
}

}  // namespace
}  // namespace telemetry::testing
