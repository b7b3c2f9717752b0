// Time events delivered by the running daemon: into the analytics agent's database through the
// loopback forwarder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "daemonFixture.h"
#include "testSupport/daemonSetup.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

using DeliveryTest = DaemonTest;

TEST_F(DeliveryTest, TimeEventsBecomeRowsOfTheAgentsDatabase) {
  const std::string database = MakeAgent(m_root.Path());
  // Bursts of three, ten times a second; the machine's own devices and assets stay out of the rows.
  ChildProcess daemon(kDaemon,
                      {"-c", ConfigFolder("[TimeTracker]\nEnabled = true\nIntervalMs = 100\n"
                                          "EventsPerShot = 3\n"
                                          "[HWDeviceTracker]\nEnabled = false\n"
                                          "[AssetInfoTracker]\nEnabled = false\n"
                                          "[NetTracker]\nEnabled = false\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Opened VASQ database, path: " + database)) << daemon.Output();
  ASSERT_TRUE(WaitForRows(database, 9)) << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();

  const auto rows = ReadLogRows(database);
  ASSERT_GE(rows.size(), 9u);
  const std::regex key("_tressil_r_([0-9]+)_([0-9]+)_morva");
  std::set<std::string> keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [rowKey, value] = rows[i];
    SCOPED_TRACE(rowKey);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(rowKey, match, key));
    // One counter per written record, from 1 on, in the order of writing.
    EXPECT_EQ(match[2].str(), std::to_string(i + 1));
    keys.insert(rowKey);
    const auto record = nlohmann::json::parse(value, nullptr, false);
    ASSERT_TRUE(record.is_object()) << value;
    EXPECT_EQ(record.value("event_type", ""), "time_event");
    EXPECT_EQ(record.value("event_name", ""), "TimeEvent");
    EXPECT_TRUE(std::regex_match(record.value("trigger_time", ""), std::regex("[0-9]{13}")));
    for (const auto& [name, member] : record.items()) {
      EXPECT_TRUE(member.is_string()) << name;
    }
  }
  EXPECT_EQ(keys.size(), rows.size());
}

TEST_F(DeliveryTest, NothingIsWrittenUnlessTheAgentAsksForIt) {
  const std::string database = MakeAgent(m_root.Path());
  // The log forwarder keeps the time tracker subscribed, so events do flow in every case.
  const std::string flowing =
      "[TimeTracker]\nEnabled = true\nIntervalMs = 10\n[LogForwarder]\nEnabled = true\n";
  struct Case {
    const char* what;
    std::string settings;
    std::string agent;  // the agent's configuration, when it is replaced
    const char* logged;
  };
  const Case cases[] = {
      {"loopback forwarder off", flowing + "[LoopbackForwarder]\nEnabled = false\n", "",
       "Started TlmApp"},
      {"agent not enabled", flowing,
       "{\"Enabled\": false, \"DatabasePath\": \"" + database + "\"}\n",
       "Forwarding disabled, loopbackState: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.agent.empty()) {
      WriteFile(m_root.Under("/var/quillane/kv7orsk/vasq-tlm.conf"), c.agent, 0644);
    }
    ChildProcess daemon(kDaemon, {"-c", ConfigFolder(c.settings)}, Environment());
    ASSERT_TRUE(daemon.WaitForOutput(c.logged)) << daemon.Output();
    // Ten time events have passed through the daemon.
    ASSERT_TRUE(WaitForLines(daemon, "tracker: TimeTracker0, event: TimeEvent", 10))
        << daemon.Output();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
    EXPECT_EQ(CountLogRows(database), 0);
    EXPECT_EQ(daemon.Output().find("Opened VASQ database"), std::string::npos);
  }
}

}  // namespace
}  // namespace telemetry::testing
