// The network tracker in the running daemon, in a private network namespace of the test's own
// (the daemon inherits it): its adapters reach a client, and a link's connection,
// reconfiguration, loss and statistics reach the analytics database.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemonFixture.h"
#include "orskApi/orskApi.h"
#include "orskApi/orskApiTestHost.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/netNamespace.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

const std::string kClient = ORSKAPI_EVENTS_PATH;
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new NetNamespaceEnvironment);

// The other trackers' rows stay out of the database.
constexpr const char* kOnlyNetwork =
    "[HWDeviceTracker]\nEnabled = false\n[AssetInfoTracker]\nEnabled = false\n";

void Ip(const std::vector<std::string>& arguments) {
  std::string output;
  ASSERT_TRUE(NetNamespace::Ip(arguments, &output)) << output;
}

class NetworkDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    TLM_REQUIRE_NET_NAMESPACE();
    Ip({"link", "add", "en5", "address", "02:00:00:00:00:05", "type", "veth", "peer", "name", "en6",
        "address", "02:00:00:00:00:06"});
  }
  void TearDown() override { NetNamespace::Ip({"link", "del", "en5"}); }

  // The records of `eventName` ("event_name", else "event_type") in the database.
  std::vector<nlohmann::json> Records(const std::string& database, const std::string& eventName) {
    std::vector<nlohmann::json> records;
    for (const auto& [key, value] : ReadLogRows(database)) {
      auto record = nlohmann::json::parse(value, nullptr, false);
      if (record.is_object() && (record.value("event_name", "") == eventName ||
                                 record.value("event_type", "") == eventName)) {
        records.push_back(std::move(record));
      }
    }
    return records;
  }
};

TEST_F(NetworkDaemonTest, AClientGetsOneAdapterSnapshotPerEthernetInterface) {
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  ChildProcess daemon(installed, {"-c", ConfigFolder(kOnlyNetwork)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  // The subscription's two markers around the state: both ends of the pair.
  ChildProcess client(kClient, {"-n", "4", "-f", "2", "NetTracker", "device_network_adapter"},
                      Environment());
  ASSERT_EQ(client.Wait(), 0) << client.Output() << daemon.Output();
  std::vector<std::string> addresses;
  for (const auto& line : client.OutputLines()) {
    const size_t at = line.find(" NetTracker device_network_adapter ");
    if (at == std::string::npos) {
      continue;
    }
    const auto properties = nlohmann::json::parse(
        line.substr(at + std::string(" NetTracker device_network_adapter ").size()), nullptr,
        false);
    ASSERT_TRUE(properties.is_object()) << line;
    addresses.push_back(properties.value("physical_address", ""));
    EXPECT_EQ(properties.value("nic_type", ""), "Ethernet") << line;
    EXPECT_EQ(properties.value("nic_description", ""), "Ethernet") << line;
  }
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"02:00:00:00:00:05", "02:00:00:00:00:06"}))
      << client.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

TEST_F(NetworkDaemonTest, ALinksConnectionChangesAndStatisticsBecomeRows) {
  const std::string database = MakeAgent(m_root.Path());
  const std::string settings = std::string(kOnlyNetwork) +
                               "[NetTracker]\nConnChangeDelaySecs = 20\nStatsIntervalSecs = 6\n"
                               "PropChangeDelaySecs = 5\n";
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder(settings)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Opened VASQ database, path: " + database)) << daemon.Output();
  ASSERT_TRUE(WaitFor([&] { return Records(database, "device_network_adapter").size() == 2; }, 60s))
      << daemon.Output();

  // Up with an address: connected.
  Ip({"link", "set", "en6", "up"});
  Ip({"address", "add", "10.9.8.7/24", "dev", "en5"});
  Ip({"link", "set", "en5", "up"});
  ASSERT_TRUE(WaitFor([&] { return !Records(database, "net_event_l2_connected").empty(); }, 60s))
      << daemon.Output();
  const nlohmann::json connected = Records(database, "net_event_l2_connected").front();
  EXPECT_EQ(connected.value("physical_address", ""), "02:00:00:00:00:05") << connected.dump();
  EXPECT_NE(connected.dump().find("10.9.8.7/24"), std::string::npos) << connected.dump();

  // Another address: reconfigured.
  Ip({"address", "add", "10.9.9.7/24", "dev", "en5"});
  ASSERT_TRUE(WaitFor([&] { return !Records(database, "net_event_l2_reconfigured").empty(); }, 60s))
      << daemon.Output();

  // Statistics of the loopback forwarder's subscription.
  ASSERT_TRUE(WaitFor([&] { return !Records(database, "net_event_l2_statistics").empty(); }, 60s))
      << daemon.Output();

  // The link goes: disconnected.
  Ip({"link", "del", "en5"});
  ASSERT_TRUE(WaitFor([&] { return !Records(database, "net_event_l2_disconnected").empty(); }, 60s))
      << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

// An orskapi client of the latency tracker, in this process.
class LatencyClient {
 public:
  ~LatencyClient() {
    Close();
    TlmUninit();
  }
  TlmStatus Open() {
    TlmStatus status = TlmOpen(0, "e2e", &m_host, TestHost::OnClose, &m_connection);
    if (status == TlmStatus::Success) {
      status = TlmCreateForwarder(m_connection, "latency", &m_host, TestHost::OnClose,
                                  TestHost::OnEvent, &m_forwarder);
    }
    if (status == TlmStatus::Success) {
      static const TlmChar8 kConfiguration[] =
          u8"{\"eventParams\":{\"ip_version\":\"ipv4\",\"sample_interval_seconds\":60}}";
      status =
          TlmSubscribe(0, m_forwarder, "LatencyTracker", "lan_gw_latency", 8, 1, kConfiguration);
    }
    return status;
  }
  void Close() {
    if (m_forwarder != nullptr) {
      TlmCloseForwarder(m_forwarder);
      m_forwarder = nullptr;
    }
    if (m_connection != nullptr) {
      TlmClose(m_connection);
      m_connection = nullptr;
    }
  }

 private:
  TestHost m_host;
  TlmHandle m_connection = nullptr;
  TlmHandle m_forwarder = nullptr;
};

TEST_F(NetworkDaemonTest, ALatencyClientMakesTheNetworkForwarderFollowTheConnectedLink) {
  Ip({"link", "set", "en6", "up"});
  Ip({"address", "add", "10.9.8.7/24", "dev", "en5"});
  Ip({"link", "set", "en5", "up"});
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  ChildProcess daemon(installed, {"-c", ConfigFolder(kOnlyNetwork)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  {
    LatencyClient client;
    ASSERT_EQ(client.Open(), TlmStatus::Success) << daemon.Output();
    ASSERT_TRUE(daemon.WaitForOutput("Subscribe network status change.")) << daemon.Output();
    // The network tracker answers the forwarder's subscription with the link that is up.
    EXPECT_TRUE(daemon.WaitForOutput("Notify network status change to connected.", 30s))
        << daemon.Output();
  }
  EXPECT_TRUE(daemon.WaitForOutput("UnSubscribe network status change")) << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

}  // namespace
}  // namespace telemetry::testing
