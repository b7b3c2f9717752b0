// The network tracker in the running daemon, in a private network namespace of the test's own
// (the daemon inherits it): its adapters reach a client, and a link's connection,
// reconfiguration, loss and statistics reach the analytics database.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

// Changes veth links with ip commands and checks what a child daemon makes of them, along two
// paths: lines printed by an orskapi client process, and rows of the agent's database, polled
// until the expected ones appear. The fixture makes the pair en5 and en6 anew for each test, and
// their fixed hardware addresses tell which link a record is about. Where a test reads the
// database, it is made before the daemon starts; clients connect after the start. The last test is
// itself a client, inside the test process, to tie the forwarder's subscription to the client's
// lifetime.
const std::string kClient = ORSKAPI_EVENTS_PATH;
// Registered during static initialisation, so GoogleTest sets it up before the first test and
// before any daemon is spawned. GoogleTest owns the object and deletes it; the pointer kept here
// must not be deleted.
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new NetNamespaceEnvironment);

// The other trackers' rows stay out of the database.
constexpr const char* kOnlyNetwork =
    "[HWDeviceTracker]\nEnabled = false\n[AssetInfoTracker]\nEnabled = false\n";

// A failed command is a fatal failure, but the assertion returns from this helper alone: the
// calling test runs on with the failure recorded. The function has to return void for ASSERT_TRUE
// to compile.
void Ip(const std::vector<std::string>& arguments) {
  std::string output;
  ASSERT_TRUE(NetNamespace::Ip(arguments, &output)) << output;
}

class NetworkDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    // Has to come before the first ip command, which acts on whatever network namespace the
    // process is in.
    TLM_REQUIRE_NET_NAMESPACE();
    // The two ends of a veth pair are each other's cable: an end has a carrier only while both are
    // up. New links start down and without an address, so a test decides when en5 connects.
    Ip({"link", "add", "en5", "address", "02:00:00:00:00:05", "type", "veth", "peer", "name", "en6",
        "address", "02:00:00:00:00:06"});
  }
  // Deleting one end of a veth pair removes the other too. The result is ignored on purpose,
  // through NetNamespace::Ip and not the asserting helper: a test may have deleted en5 already,
  // and GoogleTest calls TearDown after a skipped SetUp as well.
  void TearDown() override { NetNamespace::Ip({"link", "del", "en5"}); }

  // The records of `eventName` ("event_name", else "event_type") in the database.
  std::vector<nlohmann::json> Records(const std::string& database, const std::string& eventName) {
    std::vector<nlohmann::json> records;
    for (const auto& [key, value] : ReadLogRows(database)) {
      // Parsing without exceptions turns malformed text into a discarded value, which is not an
      // object and so is passed over below; value() would throw on it.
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
  // Installed under the test's root because a client connects here; the tests that only read the
  // database run kDaemon where it is.
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  ChildProcess daemon(installed, {"-c", ConfigFolder(kOnlyNetwork)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  // The subscription's two markers around the state: both ends of the pair.
  ChildProcess client(kClient, {"-n", "4", "-f", "2", "NetTracker", "device_network_adapter"},
                      Environment());
  ASSERT_EQ(client.Wait(), 0) << client.Output() << daemon.Output();
  std::vector<std::string> addresses;
  for (const auto& line : client.OutputLines()) {
    // The event's name has to follow the tracker's, so the subscription's marker lines do not
    // match. What comes after the closing space is the JSON text.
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
  // The order in which adapters arrive does not matter, but the full comparison also fails on a
  // duplicate or on a further interface such as loopback.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"02:00:00:00:00:05", "02:00:00:00:00:06"}))
      << client.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

// The JSON properties of each line of `event` a client printed.
std::vector<nlohmann::json> ClientRecords(ChildProcess& client, const std::string& event) {
  std::vector<nlohmann::json> records;
  for (const auto& line : client.OutputLines()) {
    const size_t at = line.find(" " + event + " ");
    if (at != std::string::npos) {
      // The 2 skips the spaces around the name: for device_network_adapter, 22 characters long,
      // the JSON begins at at + 24. Malformed JSON is kept as a discarded value, on which a
      // caller's value() throws, so it fails the test and does not vanish.
      records.push_back(
          nlohmann::json::parse(line.substr(at + event.size() + 2), nullptr, false));
    }
  }
  return records;
}

TEST_F(NetworkDaemonTest, APciCardAndItsHardwareRecordAreNamedFromThePciIdDatabase) {
  // en5 is a card on the PCI bus of a /sys of the test's own; en6 has no device.
  const std::string sys = m_root.Path() + "/fixture/sys";
  // One directory plays the card. The bus entry and en5's device link both point to it, as in a
  // real /sys, and that shared target is what joins the interface to the vendor and device ids.
  const std::string function = sys + "/devices/pci0000:00/0000:00:1f.6";
  WriteFile(function + "/vendor", "0x8086\n");
  WriteFile(function + "/device", "0x15b7\n");
  WriteFile(function + "/class", "0x020000\n");
  MakeFolders(sys + "/bus/pci/devices");
  ASSERT_EQ(::symlink(function.c_str(), (sys + "/bus/pci/devices/0000:00:1f.6").c_str()), 0);
  for (const char* link : {"en5", "en6"}) {
    WriteFile(sys + "/class/net/" + link + "/type", "1\n");
  }
  ASSERT_EQ(::symlink(function.c_str(), (sys + "/class/net/en5/device").c_str()), 0);
  const std::string ids = m_root.Path() + "/fixture/pci.ids";
  // The tab before 15b7 places the device under the vendor line above it; without it the line
  // would read as another vendor.
  WriteFile(ids, "8086  Intel Corporation\n\t15b7  Ethernet Connection (2) I219-LM\n");
  // Written before the daemon is started, so that its first look at the hardware already meets the
  // fixture. The paths are spliced into the JSON unescaped and must hold no quote or backslash.
  WriteStartLines(m_root.Path(), {R"({"kind":"iokit.sysRoot","root":")" + sys + R"("})",
                                  R"({"kind":"iokit.pciIds","path":")" + ids + R"("})"});
  const std::string database = MakeAgent(m_root.Path());
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  // Not kOnlyNetwork: the hardware tracker has to stay on, or the device_hardware row awaited
  // below would not come.
  ChildProcess daemon(installed, {"-c", ConfigFolder("[AssetInfoTracker]\nEnabled = false\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();

  ChildProcess adapters(kClient, {"-n", "4", "-f", "2", "NetTracker", "device_network_adapter"},
                        Environment());
  ASSERT_EQ(adapters.Wait(), 0) << adapters.Output() << daemon.Output();
  std::vector<std::string> named;
  for (const nlohmann::json& record : ClientRecords(adapters, "device_network_adapter")) {
    // Address and names form one string, so sorting cannot separate a card's names from its
    // address.
    named.push_back(record.value("physical_address", "") + " " +
                    record.value("nic_manufacturer", "") + " | " + record.value("nic_model", ""));
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{
                       "02:00:00:00:00:05 Intel Corporation | Ethernet Connection (2) I219-LM",
                       "02:00:00:00:00:06 Unknown | Unknown"}))
      << adapters.Output();

  // The hardware record of the card, in the analytics database.
  ASSERT_TRUE(WaitFor([&] { return !Records(database, "device_hardware").empty(); }, 60s))
      << daemon.Output();
  const auto records = Records(database, "device_hardware");
  // The message's front() relies on the wait above having seen a row. Exactly one is expected,
  // since en6 has no card behind it.
  ASSERT_EQ(records.size(), 1u) << records.front().dump();
  // Vendor 0x8086, device 0x15b7 and the first four digits of class 0x020000, without their
  // prefixes, give 8086-15b7-0200.
  EXPECT_EQ(records[0].value("platform_device_id", ""), "8086-15b7-0200") << records[0].dump();
  EXPECT_EQ(records[0].value("hardware_name", ""), "Ethernet Connection (2) I219-LM");
  EXPECT_EQ(records[0].value("hardware_manufacturer", ""), "Intel Corporation");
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
  // Both adapters must be on record while en5 is still down, so that the connected row below comes
  // from the change made here and not from the state found at the start.
  ASSERT_TRUE(WaitFor([&] { return Records(database, "device_network_adapter").size() == 2; }, 60s))
      << daemon.Output();

  // Up with an address: connected.
  Ip({"link", "set", "en6", "up"});
  Ip({"address", "add", "10.9.8.7/24", "dev", "en5"});
  Ip({"link", "set", "en5", "up"});
  // Sixty seconds leave room for the 20-second connection delay set above.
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

// Only the rows of one adapter.
std::vector<nlohmann::json> Of(const std::vector<nlohmann::json>& records, const char* address) {
  std::vector<nlohmann::json> mine;
  for (const nlohmann::json& record : records) {
    // The database's order is kept, which the check of the last connection below relies on through
    // back().
    if (record.value("physical_address", "") == address) {
      mine.push_back(record);
    }
  }
  return mine;
}

// A link that keeps its static address loses its carrier (its peer goes down), then is set down
// itself: each time a disconnected row once the connection delay has passed, and a connected one
// when it comes back; the network forwarder tells the latency tracker, which stops probing.
TEST_F(NetworkDaemonTest, ALostCarrierAndALinkSetDownDisconnectAndTheirReturnConnects) {
  // The link is up before the daemon starts, so the first connected row tells the state it found;
  // the changes come later, in the loop.
  Ip({"link", "set", "en6", "up"});
  Ip({"address", "add", "10.9.8.7/24", "dev", "en5"});
  Ip({"link", "set", "en5", "up"});
  const std::string database = MakeAgent(m_root.Path());
  const std::string settings = std::string(kOnlyNetwork) +
                               "[NetTracker]\nConnChangeDelaySecs = 20\nPropChangeDelaySecs = 5\n"
                               "[Log]\nLogLevel = \"debug\"\nConsoleLogLevel = \"debug\"\n";
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder(settings)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Opened VASQ database, path: " + database)) << daemon.Output();
  const char* const en5 = "02:00:00:00:00:05";
  // Reads the database afresh at each call and counts en5 alone, because en6 goes up and down with
  // it and may leave rows of its own. The waits ask for an exact count, so a surplus row already
  // there makes them time out.
  auto rows = [&](const char* event) { return Of(Records(database, event), en5).size(); };
  ASSERT_TRUE(WaitFor([&] { return rows("net_event_l2_connected") == 1; }, 60s))
      << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Notify network status change to connected.")) << daemon.Output();

  auto lines = [&](const std::string& text) {
    size_t count = 0;
    for (const std::string& line : daemon.OutputLines()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  };
  // Rows add up over the rounds: the first expects 1 disconnected and 2 connected, counting the
  // connection at the start, and the second 2 and 3.
  size_t round = 0;
  for (const char* link : {"en6", "en5"}) {  // the peer: no carrier; then the link itself
    ++round;
    // Counted before the link goes down, since the output is cumulative: lines of the start or of
    // an earlier round must not pass for this round's.
    const size_t stops = lines("Stop collecting latency data");
    const size_t starts = lines("Start collecting latency data");
    Ip({"link", "set", link, "down"});
    ASSERT_TRUE(WaitFor([&] { return rows("net_event_l2_disconnected") == round; }, 90s))
        << link << "\n" << daemon.Output();
    ASSERT_TRUE(WaitForLines(daemon, "Notify network status change to disconnected.", round, 30s))
        << daemon.Output();
    ASSERT_TRUE(WaitForLines(daemon, "Stop collecting latency data", stops + 1, 30s))
        << daemon.Output();
    // Brought up only after the disconnection has been seen in full; a return within the
    // connection delay could leave no disconnected row to wait for.
    Ip({"link", "set", link, "up"});
    ASSERT_TRUE(WaitFor([&] { return rows("net_event_l2_connected") == round + 1; }, 90s))
        << link << "\n" << daemon.Output();
    ASSERT_TRUE(WaitForLines(daemon, "Start collecting latency data", starts + 1, 30s))
        << daemon.Output();
  }
  // The address stayed on the link throughout, and it is back in the last connection.
  EXPECT_NE(Of(Records(database, "net_event_l2_connected"), en5).back().dump().find("10.9.8.7/24"),
            std::string::npos);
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
  // Each step runs only if the one before succeeded, and the first failing status is returned.
  // Handles opened up to then stay set, for Close to release.
  TlmStatus Open() {
    TlmStatus status = TlmOpen(0, "e2e", &m_host, TestHost::OnClose, &m_connection);
    if (status == TlmStatus::Success) {
      status = TlmCreateForwarder(m_connection, "latency", &m_host, TestHost::OnClose,
                                  TestHost::OnEvent, &m_forwarder);
    }
    if (status == TlmStatus::Success) {
      // Static, so the text stays valid after this function returns.
      static const TlmChar8 kConfiguration[] =
          u8"{\"eventParams\":{\"ip_version\":\"ipv4\",\"sample_interval_seconds\":60}}";
      status =
          TlmSubscribe(0, m_forwarder, "LatencyTracker", "lan_gw_latency", 8, 1, kConfiguration);
    }
    return status;
  }
  // The forwarder goes before the connection it was created on. Null handles are skipped and
  // closed ones are reset, so this also works after a partial Open or when called twice.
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
