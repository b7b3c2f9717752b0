// Time events delivered by the running daemon to a client process of orskapi (the library's
// example host), at the same time as into the analytics agent's database.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemonFixture.h"
#include "testSupport/daemonSetup.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

const std::string kClient = ORSKAPI_EVENTS_PATH;

TEST_F(DaemonTest, TimeEventsReachAClientAndTheDatabaseAtOnce) {
  const std::string database = MakeAgent(m_root.Path());
  // Clients talk only to the daemon's own executable at its own path.
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  ChildProcess daemon(installed,
                      {"-c", ConfigFolder("[TimeTracker]\nEnabled = true\nIntervalMs = 100\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();

  // The subscription's two markers, then three time events.
  ChildProcess client(kClient, {"-n", "5", "TimeTracker0", "TimeEvent"}, Environment());
  ASSERT_EQ(client.Wait(), 0) << client.Output() << daemon.Output();
  const auto lines = client.OutputLines();
  ASSERT_EQ(lines.size(), 5u) << client.Output();
  EXPECT_EQ(lines[0], "SubscribeStart TimeTracker0");
  EXPECT_EQ(lines[1], "SubscribeComplete TimeTracker0");
  for (size_t i = 2; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string prefix = " TimeTracker0 TimeEvent ";
    const size_t at = lines[i].find(prefix);
    ASSERT_NE(at, std::string::npos);
    const auto properties =
        nlohmann::json::parse(lines[i].substr(at + prefix.size()), nullptr, false);
    ASSERT_TRUE(properties.is_object());
    EXPECT_EQ(properties.value("platformParam", ""), "Macos params");
    EXPECT_EQ(properties.value("platformOverride", ""), "Macos override");
  }
  // The loopback forwarder wrote the same events meanwhile.
  EXPECT_TRUE(WaitForRows(database, 3)) << daemon.Output();

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

}  // namespace
}  // namespace telemetry::testing
