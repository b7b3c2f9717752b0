/*
 * Checks the network event records and their property tables against fake adapters with known
 * values. Two factories supply a wired adapter and a Wi-Fi adapter derived from it; a test changes
 * single fields, builds a record and reads it back directly or through its table rows. A record
 * keeps what it copied, so a test builds a new one after changing the adapter. The statistics
 * tests also feed samples into an accumulator, where the order in which records are built matters,
 * because each one consumes the period before it.
 */
#include "trackers/netTracker/netTrackerData.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "trackers/netTracker/netAdapterTesting.h"
#include "trackers/netTracker/netTracker.h"
#include "trackers/trackerCommon/propertyTableTesting.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetAdapter;
using testing::Ipv4;
using testing::Ipv6;
using testing::Mac;
using testing::PresentRows;
using testing::Row;
using testing::ValueOf;

// Versions count from 1, and 1 is the only one these events have.
const PropertyList& Api(const EventData& data) {
  return data.GetApiPropertiesDesc(1);
}
const PropertyList& Quorv(const EventData& data) {
  return data.GetQuorvPropertiesDesc(1);
}

// Keeps the table order, so comparing two results checks the sequence of the rows as well as their
// names.
std::vector<std::string> Names(const PropertyList& list) {
  std::vector<std::string> names;
  for (const EventProperty& p : list) {
    names.push_back(p.m_name);
  }
  return names;
}

// The rows whose analytics accessor says they apply to `data`.
std::vector<std::string> SupportedRows(const EventData& data, const PropertyList& list) {
  std::vector<std::string> names;
  for (const EventProperty& p : list) {
    // Client API rows answer true for any record, so this filter leaves something out only for an
    // analytics list.
    if (p.m_isSupported(data)) {
      names.push_back(p.m_name);
    }
  }
  return names;
}

FakeNetAdapter WiredAdapter() {
  FakeNetAdapter adapter;
  adapter.m_type = NetAdapterIfMibType::Ethernet;
  adapter.m_description = "Ethernet";
  // The permanent and the network address differ in their first byte alone, 00 against 02, so a
  // test can tell which one a record took.
  adapter.m_permanentPhysAddr = Mac({0x00, 0x1c, 0x42, 0x00, 0x00, 0x01});
  adapter.m_networkPhysAddr = Mac({0x02, 0x1c, 0x42, 0x00, 0x00, 0x01});
  adapter.m_l2ConnectionBreadcrumb = _TlmUuid{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  adapter.m_ipv4Enabled = true;
  adapter.m_ipv4Addresses = {Ipv4(10, 1, 2, 3, 24)};
  adapter.m_ipv4Gateways = {Ipv4(10, 1, 2, 1, 24)};
  // One all-zero address, which the client API and the analytics table write differently.
  adapter.m_ipv4DnsServers = {_NetIpv4Addr{}};
  adapter.m_ipv4DhcpEnabled = true;
  adapter.m_ipv4DhcpServer = Ipv4(10, 1, 2, 254);
  adapter.m_ipv6Enabled = true;
  // The last argument shows up as the "%4" at the end of the address text.
  adapter.m_ipv6Addresses = {Ipv6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 4)};
  // Wi-Fi values a wired adapter must never report.
  adapter.m_dot11Ssid = "stale";
  // These values differ from the defaults a wired record must show, so one copied by mistake makes
  // a test fail.
  adapter.m_dot11SignalQuality = 77;
  adapter.m_dot11Rssi = -40;
  adapter.m_dot11Channel = 6;
  adapter.m_dot11AvailableModes = {NetDot11Mode::Dot11n};
  return adapter;
}

// Starts from the wired adapter and keeps its addresses, so with both protocols, DHCP and WPS on,
// every analytics row applies.
FakeNetAdapter WifiAdapter() {
  FakeNetAdapter adapter = WiredAdapter();
  adapter.m_type = NetAdapterIfMibType::Wireless;
  adapter.m_description = "Wi-Fi";
  adapter.m_dot11Ssid = "Office";
  // Lies below the lower limit of -90, so a record that copied it unlimited would be noticed.
  adapter.m_dot11Rssi = -95.5;
  // In Hz, while the record holds MHz: 2412.
  adapter.m_dot11Frequency = 2412000000u;
  adapter.m_dot11Channel = 1;
  adapter.m_dot11Mode = NetDot11Mode::Dot11ax;
  adapter.m_dot11AvailableModes = {NetDot11Mode::Dot11n, NetDot11Mode::Dot11ac,
                                   NetDot11Mode::Dot11ax};
  adapter.m_dot11SecurityStandard = NetDot11SecurityStandard::Wpa2Personal;
  adapter.m_dot11BssWpsEnabled = true;
  // Two mode bits, which a record writes as the single text "Privacy; Push Button".
  adapter.m_dot11BssWpsModes = NetDot11WpsModes(0x09);
  return adapter;
}

TEST(NetTrackerEvents, DescriptorsListTheFiveEventsInOrder) {
  const EventDescriptorList& list = NetTracker::s_eventsDesc;
  ASSERT_EQ(list.size(), 5u);
  const std::vector<std::string> names = {"device_network_adapter", "net_event_l2_connected",
                                          "net_event_l2_reconfigured", "net_event_l2_disconnected",
                                          "net_event_l2_statistics"};
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(list[i].m_name, names[i]);
    // The adapter entry comes first and is the only snapshot entity; the other four are events.
    EXPECT_EQ(list[i].IsSnapshotEntity(), i == 0);
    EXPECT_EQ(list[i].m_category, i == 0 ? "device_network_adapter" : "net_event");
    EXPECT_EQ(list[i].m_flags, 0u);
    EXPECT_EQ(list[i].GetVersionCount(PropertiesDescType::Api), 1u);
    EXPECT_EQ(list[i].GetVersionCount(PropertiesDescType::Quorv), 1u);
    const PropertyTable& api = list[i].m_tableSelector(PropertiesDescType::Api);
    const PropertyTable& quorv = list[i].m_tableSelector(PropertiesDescType::Quorv);
    EXPECT_NE(&api, &quorv);
    // The selector falls back to the analytics table for a type value that is not `Api`, here 7.
    EXPECT_EQ(&list[i].m_tableSelector(static_cast<PropertiesDescType>(7)), &quorv);
    // Equal names in equal order are what lets the next test pair the rows of both tables by
    // index.
    EXPECT_EQ(Names(api.front()), Names(quorv.front()));
  }
  // Connected and reconfigured rows have the same names, so the loop would not notice if the two
  // classes were swapped; the class type does.
  EXPECT_EQ(*list[2].m_dataClass, typeid(NetL2Reconfigured));
}

TEST(NetTrackerEvents, TablesHoldTheirRowsWithTheirMarks) {
  const FakeNetAdapter adapter = WifiAdapter();
  const NetL2Connected connected(adapter);
  const PropertyList& quorv = Quorv(connected);
  const std::vector<std::string> expected = {
      "nic_description", "nic_type", "physical_address", "l2_connection_breadcrumb",
      "dot11_signal_quality", "dot11_rssi", "dot11_ssid", "ipv4_enabled", "ipv4_dhcp_enabled",
      "ipv4_addresses", "ipv4_dns_servers", "ipv4_gateways", "ipv4_dhcp_server", "ipv6_enabled",
      "ipv6_addresses", "ipv6_dns_servers", "ipv6_gateways", "dot11_mode",
      "dot11_available_modes", "dot11_wifi_generation", "dot11_channel", "dot11_frequency",
      "dot11_bssid", "dot11_bss_ipv4address", "dot11_bss_available_modes",
      "dot11_bss_wifi_generation", "dot11_bss_wps_enabled", "dot11_bss_wps_modes",
      "dot11_auth_type", "dot11_encryption", "dot11_security_standard"};
  EXPECT_EQ(Names(quorv), expected);
  // One field type per row, in the order of `expected`. A row added to the table needs an entry at
  // the same position in both lists.
  const std::vector<uint32_t> codes = {10, 10, 10, 10, 11, 11, 10, 15, 15, 21, 21, 21, 10, 15, 21, 21,
                                       21, 10, 21, 10, 11, 13, 10, 10, 21, 10, 15, 21, 10, 10, 10};
  for (size_t i = 0; i < quorv.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(quorv[i].m_quorvFieldType, codes[i]);
    // Only the first four rows, up to the breadcrumb, identify the event.
    EXPECT_EQ(quorv[i].m_quorvIdentity, i < 4);
    // The client API row at the same index must carry neither mark.
    const EventProperty& api = Api(connected)[i];
    EXPECT_FALSE(api.m_quorvFieldType);
    EXPECT_FALSE(api.m_quorvIdentity);
  }
  // Marks derived from the value types.
  const EventProperty& dns = Row(quorv, "ipv4_dns_servers");
  // The field is an optional vector, and the row must see through both layers: optional on the
  // outside, the vector as inner type, the address as element type.
  EXPECT_TRUE(dns.m_isOptional && dns.m_isContainer && dns.m_isSequence);
  EXPECT_EQ(*dns.m_innerType, typeid(std::vector<_NetIpv4Addr>));
  EXPECT_EQ(*dns.m_elementType, typeid(_NetIpv4Addr));
  // An optional bool still counts as boolean.
  EXPECT_TRUE(Row(quorv, "ipv4_dhcp_enabled").m_isBoolean);
  EXPECT_TRUE(Row(quorv, "dot11_channel").m_isArithmetic);
  // An enumeration is written as text, so it must not pass for a number.
  EXPECT_FALSE(Row(quorv, "dot11_mode").m_isArithmetic);
  // The WPS modes are a set of bits and not a container, although their analytics type is the one
  // the lists use.
  EXPECT_FALSE(Row(quorv, "dot11_bss_wps_modes").m_isContainer);

  FakeNetAdapter device = adapter;
  EXPECT_EQ(Names(Api(NetDeviceAdapterData(device))),
            (std::vector<std::string>{"nic_description", "nic_type", "physical_address",
                                      "nic_manufacturer", "nic_model", "driver_name",
                                      "driver_provider", "driver_version",
                                      "driver_published_date", "driver_install_date",
                                      "driver_problem", "driver_problem_description"}));
  // The record is a temporary that is gone after this statement. The reference stays usable
  // because the list belongs to a static table of the class, not to the record.
  const PropertyList& deviceQuorv = Quorv(NetDeviceAdapterData(device));
  // The identity ends between these two neighbours: "nic_model" is its last row and "driver_name"
  // the first outside it.
  EXPECT_EQ(Row(deviceQuorv, "nic_model").m_quorvIdentity, true);
  EXPECT_EQ(Row(deviceQuorv, "driver_name").m_quorvIdentity, false);
  EXPECT_EQ(Row(deviceQuorv, "driver_install_date").m_quorvFieldType, 16u);
  EXPECT_EQ(Row(deviceQuorv, "driver_problem").m_quorvFieldType, 15u);

  // The disconnected event has the first six rows and ends before the SSID.
  EXPECT_EQ(Names(Api(NetL2Disconnected(adapter))),
            std::vector<std::string>(expected.begin(), expected.begin() + 6));
  // No samples are added, since only row names and types are checked here.
  NetAdapter::NetAdapterStats stats(10s, NetAdapter::Clock::now(), 0, 0);
  // Seven rows this time: the statistics event keeps the SSID and then adds its four speeds.
  std::vector<std::string> statistics(expected.begin(), expected.begin() + 7);
  for (const char* name : {"l2_tx_link_speed_bits_ps", "l2_rx_link_speed_bits_ps", "l2_tx_avg_bps",
                           "l2_rx_avg_bps"}) {
    statistics.push_back(name);
  }
  const NetL2Statistics statsData(adapter, stats);
  EXPECT_EQ(Names(Quorv(statsData)), statistics);
  EXPECT_EQ(Row(Quorv(statsData), "l2_rx_avg_bps").m_quorvFieldType, 12u);
}

TEST(NetTrackerEvents, OnlyVersionOneExists) {
  const FakeNetAdapter adapter = WiredAdapter();
  const NetL2Disconnected data(adapter);
  EXPECT_EQ(data.GetApiPropertyDescsCount(), 1u);
  EXPECT_EQ(data.GetQuorvPropertyDescsCount(), 1u);
  // The numbers on either side of the only valid version.
  for (unsigned version : {0u, 2u}) {
    // Catches by hand instead of using `EXPECT_THROW`, because the message is checked too. If
    // nothing is thrown, `ADD_FAILURE` records it and the loop goes on.
    try {
      (void)data.GetApiPropertiesDesc(version);
      ADD_FAILURE() << "no error for version " << version;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "event properties version out of range");
    }
    EXPECT_THROW((void)data.GetQuorvPropertiesDesc(version), std::out_of_range);
  }
}

TEST(NetTrackerEvents, AdapterSnapshotIsKeyedByThePermanentAddress) {
  FakeNetAdapter adapter = WiredAdapter();
  adapter.m_manufacturer = "Maker";
  adapter.m_hasProblem = true;
  adapter.m_problemDesc = "Code 10";
  const NetDeviceAdapterData data(adapter);
  // Version and table type vary between this call and the next, as the key depends on neither.
  EXPECT_EQ(data.GetKeyType(1, PropertiesDescType::Quorv), EventKeyType::PhysicalAddress);
  // `std::get` throws if the key holds another kind of value, so this also checks that the key
  // agrees with the type named above.
  EXPECT_EQ(std::get<_NetPhysicalAddress>(data.GetKey(1, PropertiesDescType::Api)),
            adapter.m_permanentPhysAddr);
  // Starts with 00, so this is the permanent address and not the network one.
  EXPECT_EQ(ValueOf(data, Api(data), "physical_address").text, "00:1c:42:00:00:01");
  EXPECT_EQ(ValueOf(data, Api(data), "nic_manufacturer").text, "Maker");
  EXPECT_EQ(ValueOf(data, Api(data), "driver_problem").text, "true");
  EXPECT_EQ(ValueOf(data, Api(data), "driver_problem_description").text, "Code 10");

  // Without a problem text the description is there, and empty.
  adapter.m_hasProblem = false;
  adapter.m_problemDesc.reset();
  // A new record is needed, because the first one keeps the values it copied.
  const NetDeviceAdapterData clean(adapter);
  const auto description = ValueOf(clean, Api(clean), "driver_problem_description");
  // Tells an empty text from a missing one: the constructor replaces an unset problem text with an
  // empty string.
  EXPECT_TRUE(description.has);
  EXPECT_EQ(description.text, "");
  EXPECT_EQ(ValueOf(clean, Api(clean), "driver_problem").text, "false");
}

TEST(NetTrackerEvents, WiredAdapterReportsNoWifiValues) {
  const FakeNetAdapter adapter = WiredAdapter();
  const NetL2Connected data(adapter);
  // The opposite of the adapter snapshot, which takes the permanent address.
  EXPECT_EQ(data.m_physicalAddress, adapter.m_networkPhysAddr);
  // The adapter holds 77, -40, "stale" and channel 6; the record must show its own defaults
  // instead.
  EXPECT_EQ(data.m_dot11SignalQuality, 0u);
  EXPECT_EQ(data.m_dot11Rssi, 0);
  EXPECT_FALSE(data.m_dot11Ssid);
  EXPECT_EQ(data.m_dot11Channel, 0);
  EXPECT_TRUE(data.m_dot11AvailableModes.empty());
  EXPECT_FALSE(data.m_dot11BssWpsEnabled);
  // The analytics record leaves the Wi-Fi rows out, the client API keeps all 31.
  const std::vector<std::string> supported = SupportedRows(data, Quorv(data));
  // Fifteen rows stay. "dot11_ssid" is among them because its row has no predicate, although the
  // record holds no SSID.
  EXPECT_EQ(supported,
            (std::vector<std::string>{"nic_description", "nic_type", "physical_address",
                                      "l2_connection_breadcrumb", "dot11_ssid", "ipv4_enabled",
                                      "ipv4_dhcp_enabled", "ipv4_addresses", "ipv4_dns_servers",
                                      "ipv4_gateways", "ipv4_dhcp_server", "ipv6_enabled",
                                      "ipv6_addresses", "ipv6_dns_servers", "ipv6_gateways"}));
  EXPECT_EQ(SupportedRows(data, Api(data)).size(), 31u);
}

TEST(NetTrackerEvents, ProtocolRowsApplyOnlyWhenTheProtocolIsEnabled) {
  // `server` is the expected result: whether the DHCP server row applies and also has a value.
  struct Case {
    bool ipv4;
    std::optional<bool> dhcp;
    bool server;
  };
  // The third case leaves the DHCP state unknown, which counts as off. The last reports DHCP as on
  // while IPv4 is off, and there the disabled protocol decides.
  for (const Case& c : std::vector<Case>{{true, true, true},
                                         {true, false, false},
                                         {true, std::nullopt, false},
                                         {false, true, false}}) {
    FakeNetAdapter adapter = WiredAdapter();
    adapter.m_ipv4Enabled = c.ipv4;
    adapter.m_ipv4DhcpEnabled = c.dhcp;
    adapter.m_ipv6Enabled = false;
    const NetL2Connected data(adapter);
    const PropertyList& quorv = Quorv(data);
    // The predicate and the optional field are separate paths to the same answer: one reads the
    // flags, the other what the constructor copied. They must agree in every case.
    EXPECT_EQ(Row(quorv, "ipv4_dhcp_server").m_isSupported(data), c.server);
    EXPECT_EQ(Row(quorv, "ipv4_dhcp_server").m_hasValue(data), c.server);
    EXPECT_EQ(Row(quorv, "ipv4_gateways").m_isSupported(data), c.ipv4);
    EXPECT_FALSE(Row(quorv, "ipv6_addresses").m_isSupported(data));
    // The flag's own row has to stay, as it is what reports that the protocol is off.
    EXPECT_TRUE(Row(quorv, "ipv6_enabled").m_isSupported(data));
    // A disabled protocol copies nothing.
    EXPECT_EQ(data.m_ipv4Addresses.empty(), !c.ipv4);
    EXPECT_TRUE(data.m_ipv6Addresses.empty());
    EXPECT_FALSE(data.m_ipv6DnsServers);
  }
}

TEST(NetTrackerEvents, AddressesTakeTheFormsOfEachTable) {
  FakeNetAdapter adapter = WiredAdapter();
  // The all-zero address is the one on which the formats differ; the first address reads the same
  // in every table.
  adapter.m_ipv4Addresses.push_back(_NetIpv4Addr{});
  const NetL2Connected connected(adapter);
  const NetL2Reconfigured reconfigured(adapter);
  using Texts = std::vector<quelt::PlatformString>;
  EXPECT_EQ(ValueOf(connected, Api(connected), "ipv4_addresses").texts,
            (Texts{"10.1.2.3/24", ""}));
  EXPECT_EQ(ValueOf(connected, Quorv(connected), "ipv4_addresses").texts,
            (Texts{"10.1.2.3/24", ""}));
  EXPECT_EQ(ValueOf(reconfigured, Quorv(reconfigured), "ipv4_addresses").texts,
            (Texts{"10.1.2.3/24", ""}));
  // The only one of the four tables that writes the all-zero address out, with its prefix.
  EXPECT_EQ(ValueOf(reconfigured, Api(reconfigured), "ipv4_addresses").texts,
            (Texts{"10.1.2.3/24", "0.0.0.0/0"}));
  // The gateway also has prefix 24, but its format does not ask for it.
  EXPECT_EQ(ValueOf(connected, Api(connected), "ipv4_gateways").texts, (Texts{"10.1.2.1"}));
  EXPECT_EQ(ValueOf(connected, Api(connected), "ipv4_dns_servers").texts, (Texts{"0.0.0.0"}));
  EXPECT_EQ(ValueOf(connected, Quorv(connected), "ipv4_dns_servers").texts, (Texts{""}));
  EXPECT_EQ(ValueOf(connected, Api(connected), "ipv6_addresses").texts, (Texts{"fe80::5%4"}));
  // A list row without a text function of its own gives this fixed message as its whole text. Its
  // content is read from the element texts, as above.
  for (const char* row : {"ipv4_addresses", "ipv4_dns_servers", "ipv6_addresses"}) {
    EXPECT_EQ(ValueOf(connected, Api(connected), row).text,
              "logic error.  non-printable container");
  }
  // A single optional address is no container, so its plain text works.
  EXPECT_EQ(ValueOf(connected, Api(connected), "ipv4_dhcp_server").text, "10.1.2.254");
}

TEST(NetTrackerEvents, WifiValuesAndTheirTexts) {
  FakeNetAdapter adapter = WifiAdapter();
  const NetL2Connected data(adapter);
  // The adapter's -95.5 is raised to the lower limit.
  EXPECT_EQ(data.m_dot11Rssi, -90);
  adapter.m_dot11Rssi = -12;
  EXPECT_EQ(NetL2Connected(adapter).m_dot11Rssi, -30);
  // Truncation goes toward zero; rounding would give -56. A disconnected record is used here
  // because the limit sits in the shared base class.
  adapter.m_dot11Rssi = -55.7;
  EXPECT_EQ(NetL2Disconnected(adapter).m_dot11Rssi, -55);

  EXPECT_EQ(data.m_dot11Ssid, "Office");
  EXPECT_EQ(ValueOf(data, Api(data), "dot11_frequency").text, "2412");
  EXPECT_EQ(ValueOf(data, Quorv(data), "dot11_frequency").text, "2412.00");
  // A single value also appears as a list of one element text, in the same format.
  EXPECT_EQ(ValueOf(data, Quorv(data), "dot11_frequency").texts,
            (std::vector<quelt::PlatformString>{"2412.00"}));
  // These rows have a text function, so here the whole list does have a text, next to its three
  // element texts.
  EXPECT_EQ(ValueOf(data, Api(data), "dot11_available_modes").text, "802.11n,802.11ac,802.11ax");
  EXPECT_EQ(ValueOf(data, Api(data), "dot11_available_modes").texts.size(), 3u);
  EXPECT_EQ(ValueOf(data, Api(data), "dot11_bss_available_modes").text, "");
  // Both set bits share one element text, since the modes are not a container.
  EXPECT_EQ(ValueOf(data, Api(data), "dot11_bss_wps_modes").texts,
            (std::vector<quelt::PlatformString>{"Privacy; Push Button"}));
  EXPECT_EQ(ValueOf(data, Quorv(data), "dot11_bss_ipv4address").text, "");
  EXPECT_EQ(ValueOf(data, Api(data), "dot11_bss_ipv4address").text, "0.0.0.0");
  // Nothing is left out: Wi-Fi, both protocols, DHCP and at least one WPS mode are present.
  EXPECT_EQ(SupportedRows(data, Quorv(data)).size(), 31u);

  // WPS modes travel only with WPS enabled, and apply only when there is one.
  adapter.m_dot11BssWpsEnabled = false;
  const NetL2Connected noWps(adapter);
  EXPECT_TRUE(noWps.m_dot11BssWpsModes.none());
  EXPECT_FALSE(Row(Quorv(noWps), "dot11_bss_wps_modes").m_isSupported(noWps));
}

TEST(NetTrackerEvents, HashesFollowTheValueTypes) {
  FakeNetAdapter adapter = WiredAdapter();
  // Sets up three kinds of empty value: an address without bytes, a list that is present but has
  // no elements, and an SSID that a wired record never sets. All three must hash to 0.
  adapter.m_networkPhysAddr = _NetPhysicalAddress();
  adapter.m_ipv4Gateways.clear();
  const NetL2Connected data(adapter);
  EXPECT_EQ(ValueOf(data, Api(data), "physical_address").hash, 0u);
  EXPECT_EQ(ValueOf(data, Api(data), "ipv4_gateways").hash, 0u);
  EXPECT_EQ(ValueOf(data, Api(data), "dot11_ssid").hash, 0u);
  // The hashed bytes are the four of the address followed by the prefix 24 and three zeros. A list
  // of one address hashes like those bytes alone.
  const uint8_t bytes[] = {10, 1, 2, 3, 24, 0, 0, 0};
  EXPECT_EQ(ValueOf(data, Api(data), "ipv4_addresses").hash, Fnv1a64(bytes, sizeof(bytes)));
  // Two addresses that differ only in their prefix hash apart.
  EXPECT_NE(TlmHash(Ipv4(10, 1, 2, 3, 24)), TlmHash(Ipv4(10, 1, 2, 3, 16)));
  // The mode bits are hashed as four bytes, lowest first.
  const uint8_t wps[] = {9, 0, 0, 0};
  EXPECT_EQ(TlmHash(NetDot11WpsModes(9)), Fnv1a64(wps, sizeof(wps)));
}

TEST(NetTrackerEvents, StatisticsAverageThePeriodAndRateTheBytes) {
  FakeNetAdapter adapter = WifiAdapter();
  NetAdapter::NetAdapterStats stats(60s, NetAdapter::Clock::now(), 0, 0);
  const auto now = NetAdapter::Clock::now();
  const auto t0 = now - 30s;
  // The mean of 40, 80 and 60 is 60, which is the expected quality.
  stats.m_signalQuality.Append(40, t0);
  stats.m_signalQuality.Append(80, t0 + 10s);
  stats.m_signalQuality.Append(60, t0 + 20s);
  stats.m_rssi.Append(-95, t0);
  stats.m_dot11TxSpeed.Append(300'000'000, t0);
  stats.m_dot11RxSpeed.Append(150'000'000, t0);
  // A Wi-Fi record must ignore this series; the wired record at the end reads it.
  stats.m_linkTxSpeed.Append(1'000'000'000, t0);
  // 1000 bytes sent over 4 s: 2000 bits per second.
  stats.m_txBytes.Add(5000, t0);
  stats.m_txBytes.Add(6000, t0 + 4s);
  // Received counts 500 ms apart: too short to rate.
  stats.m_rxBytes.Add(100, t0);
  stats.m_rxBytes.Add(900, t0 + 500ms);

  const NetL2Statistics first(adapter, stats);
  EXPECT_EQ(first.m_dot11SignalQuality, 60u);
  EXPECT_EQ(first.m_dot11Rssi, -90);
  EXPECT_EQ(first.m_txLinkSpeed, 300'000'000);
  EXPECT_EQ(first.m_rxLinkSpeed, 150'000'000);
  EXPECT_EQ(first.m_txAvgBps, 2000);
  EXPECT_EQ(first.m_rxAvgBps, 0);
  // Taking the average leaves the newest sample, so the next period does not start empty.
  EXPECT_EQ(stats.m_signalQuality.Size(), 1u);
  // The last count of this period is the first of the next, so no bytes fall between two events.
  EXPECT_EQ(stats.m_txBytes.m_firstCount, 6000u);
  EXPECT_EQ(stats.m_txBytes.m_lastTime, NetAdapter::ByteWindow::kUnsetTime);
  // The window that was too short is untouched and keeps collecting.
  EXPECT_EQ(stats.m_rxBytes.m_lastCount, 900u);

  // The next period measures from the previous end: 3 bytes over 3 s round to 8 bits per second.
  stats.m_txBytes.Add(6003, t0 + 7s);
  // Replaces the last count of 900, while the window still starts at 100. That makes 1800 bytes
  // over 2.5 s, counted as 2 whole seconds: 8 × 1800 / 2 = 7200.
  stats.m_rxBytes.Add(1900, t0 + 2500ms);
  const NetL2Statistics second(adapter, stats);
  EXPECT_EQ(second.m_txAvgBps, 8);
  // The received window never qualified, so it still starts at its first count.
  EXPECT_EQ(second.m_rxAvgBps, 7200);

  // A wired adapter reports its link speeds and no signal.
  FakeNetAdapter wired = WiredAdapter();
  const NetL2Statistics wiredStats(wired, stats);
  // The two Wi-Fi records before this one also took the average of the link series, but its single
  // sample stayed behind and still gives the speed.
  EXPECT_EQ(wiredStats.m_txLinkSpeed, 1'000'000'000);
  EXPECT_EQ(wiredStats.m_dot11SignalQuality, 0u);
  EXPECT_FALSE(Row(Quorv(wiredStats), "dot11_rssi").m_isSupported(wiredStats));
  // Unlike the RSSI row, the SSID row applies to a wired record too.
  EXPECT_TRUE(Row(Quorv(wiredStats), "dot11_ssid").m_isSupported(wiredStats));
}

TEST(NetTrackerEvents, StatisticsOfSamplesWithinOneSecondAreFinite) {
  FakeNetAdapter adapter = WifiAdapter();
  NetAdapter::NetAdapterStats stats(60s, NetAdapter::Clock::now(), 0, 0);
  const auto now = NetAdapter::Clock::now();
  stats.m_signalQuality.Append(50, now);
  // Both samples share one instant, so the period has no length, yet the average must be a usable
  // number.
  stats.m_signalQuality.Append(71, now);
  stats.m_rssi.Append(-50, now);
  stats.m_rssi.Append(-61, now);
  const NetL2Statistics data(adapter, stats);
  // The average of 60.5 rounds up to 61.
  EXPECT_EQ(data.m_dot11SignalQuality, 61u);
  // The average of -55.5 is truncated to -55, not rounded to -56.
  EXPECT_EQ(data.m_dot11Rssi, -55);
}

TEST(NetTrackerEvents, DisconnectedCarriesTheSignalOfTheMoment) {
  FakeNetAdapter adapter = WifiAdapter();
  // Both values lie within their limits, so they must arrive unchanged. They come from the adapter
  // itself, not from collected samples.
  adapter.m_dot11SignalQuality = 42;
  adapter.m_dot11Rssi = -70;
  const NetL2Disconnected data(adapter);
  EXPECT_EQ(PresentRows(data, Api(data)).size(), 6u);
  EXPECT_EQ(ValueOf(data, Quorv(data), "dot11_signal_quality").text, "42");
  EXPECT_EQ(ValueOf(data, Quorv(data), "dot11_rssi").text, "-70");
  // The eight trailing bytes of the identifier are written as a group of two and a group of six.
  EXPECT_EQ(ValueOf(data, Api(data), "l2_connection_breadcrumb").text,
            "12345678-9abc-def0-0102-030405060708");
  EXPECT_EQ(ValueOf(data, Api(data), "nic_type").text, "Wireless");
}

}  // namespace
}  // namespace telemetry
