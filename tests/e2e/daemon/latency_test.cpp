// The latency tracker in the running daemon, in a private network namespace whose default
// gateway answers and whose WAN targets are the loopback: the loopback forwarder's
// subscriptions start the measurements, and both events become rows of the analytics database.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemonFixture.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/netNamespace.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new NetNamespaceEnvironment);

// The rows of one event, as JSON records.
std::vector<nlohmann::json> Rows(const std::string& database, const std::string& event) {
  std::vector<nlohmann::json> rows;
  for (const auto& [key, value] : ReadLogRows(database)) {
    auto record = nlohmann::json::parse(value, nullptr, false);
    if (record.is_object() && record.value("event_name", "") == event) {
      rows.push_back(std::move(record));
    }
  }
  return rows;
}

std::string AllRows(const std::string& database) {
  std::string all;
  for (const auto& [key, value] : ReadLogRows(database)) {
    all += key + " " + value + "\n";
  }
  return all;
}

std::string Text(const nlohmann::json& row, const char* name) {
  if (!row.contains(name)) {
    return "<none>";
  }
  return row[name].is_string() ? row[name].get<std::string>() : row[name].dump();
}

TEST_F(DaemonTest, LatencyRowsOfTheGatewayAndTheWanTargets) {
  TLM_REQUIRE_NET_NAMESPACE();
  // A link whose far end holds the gateway's address; the default route leads there.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"link", "add", "lat0", "type", "veth", "peer", "name", "lat1"},
           {"addr", "add", "10.55.0.2/24", "dev", "lat0"},
           {"addr", "add", "10.55.0.1/24", "dev", "lat1"},
           {"link", "set", "lat0", "up"},
           {"link", "set", "lat1", "up"},
           {"route", "add", "default", "via", "10.55.0.1", "dev", "lat0"}}) {
    std::string output;
    ASSERT_TRUE(NetNamespace::Ip(arguments, &output)) << output;
  }
  const std::string database = MakeAgent(m_root.Path());
  const std::string settings =
      "[HWDeviceTracker]\nEnabled = false\n"
      "[LatencyTracker]\nWanDnsIpv4Address = \"127.0.0.1\"\nWanDnsIpv6Address = \"::1\"\n"
      "PingTimeoutSec = 1\nPingRepeatCount = 2\n";
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder(settings)}, Environment());
  ASSERT_TRUE(WaitFor(
      [&] {
        return !Rows(database, "lan_gw_latency").empty() &&
               !Rows(database, "wan_dns_latency").empty();
      },
      60s))
      << AllRows(database) << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();

  const nlohmann::json lan = Rows(database, "lan_gw_latency").front();
  EXPECT_EQ(Text(lan, "ipv4_gw_addr"), "10.55.0.1") << lan.dump();
  EXPECT_EQ(Text(lan, "ipv4_gw_packet_loss_rate"), "0") << lan.dump();
  EXPECT_NE(Text(lan, "nic_description"), "Unknown Adapter") << lan.dump();
  EXPECT_NE(Text(lan, "physical_address"), "") << lan.dump();
  const nlohmann::json wan = Rows(database, "wan_dns_latency").front();
  EXPECT_EQ(Text(wan, "ipv4_wan_dns_target_addr"), "127.0.0.1") << wan.dump();
  EXPECT_EQ(Text(wan, "ipv4_wan_dns_packet_loss_rate"), "0") << wan.dump();
  EXPECT_EQ(Text(wan, "ipv6_wan_dns_target_addr"), "::1") << wan.dump();
  EXPECT_EQ(Text(wan, "ipv6_wan_dns_packet_loss_rate"), "0") << wan.dump();
}

// The loopback forwarder proposes every analytics event with the empty configuration, which
// the latency events cannot take: they are left out quietly, and the latency configuration's
// own subscriptions are the ones that reach the tracker.
TEST_F(DaemonTest, AStartWithTheDefaultLoopbackConfigurationLogsNoLatencyError) {
  const std::string database = MakeAgent(m_root.Path());
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder("[HWDeviceTracker]\nEnabled = false\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Opened VASQ database, path: " + database)) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("LoopbackForwarder subscribe wan_dns_latency"))
      << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  size_t subscriptions = 0;
  for (const std::string& line : daemon.OutputLines()) {
    if (line.find("[telemetry::LatencyTracker]") == std::string::npos) {
      continue;
    }
    EXPECT_EQ(line.find(" error "), std::string::npos) << line;
    subscriptions += line.find("Subscribing forwarder, tracker: LatencyTracker") != std::string::npos;
  }
  EXPECT_EQ(subscriptions, 2u) << daemon.Output();
}

}  // namespace
}  // namespace telemetry::testing
