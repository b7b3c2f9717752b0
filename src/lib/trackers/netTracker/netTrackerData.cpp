/*
 * Copies the state of a `NetAdapter` into event records and builds the property tables through
 * which those records are read. Constructors run from the base class down: the adapter's
 * description and type come first, because the later steps ask `IsWireless()` before they copy
 * Wi-Fi values. The table builders run during static initialisation and pair record fields with
 * names and, for analytics, with a type code, an identity mark and an optional predicate. The
 * predicates test a finished record under the same conditions the constructors copied by, so both
 * must change together. Statistics records also draw averages and byte rates from an accumulator
 * that they modify.
 */
#include "trackers/netTracker/netTrackerData.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "trackers/netTracker/netTracker.h"
#include "trackers/netTracker/netTrackerDiag.h"

namespace telemetry {

// The tracker's descriptors live here so that they are built with the tables they point to.
const EventDescriptorList NetTracker::s_eventsDesc = {
    MakeEventDescriptor<NetDeviceAdapterData>("device_network_adapter", EventKind::SnapshotEntity,
                                              "device_network_adapter", 0),
    MakeEventDescriptor<NetL2Connected>("net_event_l2_connected", EventKind::Event, "net_event",
                                        0),
    MakeEventDescriptor<NetL2Reconfigured>("net_event_l2_reconfigured", EventKind::Event,
                                           "net_event", 0),
    MakeEventDescriptor<NetL2Disconnected>("net_event_l2_disconnected", EventKind::Event,
                                           "net_event", 0),
    MakeEventDescriptor<NetL2Statistics>("net_event_l2_statistics", EventKind::Event, "net_event",
                                         0),
};

namespace {

using Rows = std::vector<PropertyRow>;

// Analytics field types.
constexpr uint32_t kText = 10;
constexpr uint32_t kSignal = 11;
constexpr uint32_t kSpeed = 12;
constexpr uint32_t kFrequency = 13;
constexpr uint32_t kBool = 15;
constexpr uint32_t kTime = 16;
constexpr uint32_t kList = 21;

// The cast is unchecked. It holds because the tables built here belong to classes derived from
// `NetCommonData`, and a table is applied to records of its own class.
const NetCommonData& Common(const EventData& data) {
  return static_cast<const NetCommonData&>(data);
}
// Valid for connected and reconfigured records alone. A predicate that uses this cast must stay
// out of `L2CommonRows`, whose rows also serve disconnected and statistics records, which have no
// IP or BSS fields.
const NetL2ConnectCommonData& Connect(const EventData& data) {
  return static_cast<const NetL2ConnectCommonData&>(data);
}

// Goes through `Common` rather than `Connect`, so the rows shared by all four layer-2 events can
// use it.
bool OnWireless(const EventData& data) {
  return Common(data).IsWireless();
}
bool HasIpv4(const EventData& data) {
  return Connect(data).m_ipv4Enabled;
}
// Repeats the test under which the constructor copies the server. A DHCP state that is unknown
// counts as off, so the row does not apply then.
bool HasDhcpServer(const EventData& data) {
  const auto& d = Connect(data);
  return d.m_ipv4Enabled && d.m_ipv4DhcpEnabled.value_or(false);
}
bool HasIpv6(const EventData& data) {
  return Connect(data).m_ipv6Enabled;
}
// The constructor copies the modes only while WPS is reported as enabled, so a disabled or unknown
// WPS state leaves no bit set and the row does not apply.
bool HasWpsModes(const EventData& data) {
  const auto& d = Connect(data);
  return d.IsWireless() && d.m_dot11BssWpsModes.any();
}

// Gives the whole list as one text, for example "802.11n,802.11ac,802.11ax" for three modes. The
// accessor is a plain function pointer and cannot capture a field, so each mode list has its own
// function.
quelt::PlatformString AvailableModesText(const EventData& data) {
  return FormatDot11Modes(Connect(data).m_dot11AvailableModes);
}
quelt::PlatformString BssAvailableModesText(const EventData& data) {
  return FormatDot11Modes(Connect(data).m_dot11BssAvailableModes);
}

// Marks a row of an analytics table; API rows carry no analytics attributes.
PropertyRow Mark(PropertyRow row, PropertiesDescType type, uint32_t code, bool identity = false,
                 bool (*supported)(const EventData&) = nullptr) {
  // For the client API table the code, the identity mark and the predicate are all dropped.
  // Callers can therefore pass the same arguments for both tables, and an API row stays supported
  // whatever the record holds.
  if (type != PropertiesDescType::Api) {
    row.Quorv(code, identity);
    // Without a predicate the row keeps its default, which applies to every record.
    if (supported) {
      row.Supported(supported);
    }
  }
  return row;
}

// Replaces the text of the row as a whole. The texts of the single elements are left as `Property`
// set them up.
PropertyRow WithText(PropertyRow row, quelt::PlatformString (*toString)(const EventData&)) {
  row.m_property.m_toString = toString;
  return row;
}

// An address without bytes hashes to 0, like every other empty value of these tables.
template <auto Member>
uint64_t AddressHash(const EventData& data) {
  // The getter is chosen by the same `Member` that names the row's field, so value and hash cannot
  // come from different fields.
  const _NetPhysicalAddress& address = detail::MemberGetter<Member>::Get(data);
  return address.m_length == 0 ? 0 : TlmHash(address);
}

// Use this instead of `Property` for a physical address; a row made with plain `Property` would
// keep the default hash, without the special case for an address of length 0.
template <auto Member>
PropertyRow AddressProperty(std::string_view name) {
  PropertyRow row = Property<Member>(name);
  row.m_property.m_hash = &AddressHash<Member>;
  return row;
}

// The table gets exactly one property list, which is why version 1 is the only one that exists. A
// second list here would add a version to every event.
PropertyTable ToTable(const Rows& rows) {
  return PropertyTable{PropertyList(rows.begin(), rows.end())};
}

// Rows 1 to 6 of every layer-2 event.
Rows L2CommonRows(PropertiesDescType t) {
  // The first four rows are the analytics identity of a layer-2 event, while the two signal rows
  // are plain values that apply to Wi-Fi records. The SSID is kept out because the disconnected
  // event ends after these six rows.
  return {
      Mark(Property<&NetCommonData::m_nicDescription>("nic_description"), t, kText, true),
      Mark(Property<&NetCommonData::m_nicType>("nic_type"), t, kText, true),
      Mark(AddressProperty<&NetCommonData::m_physicalAddress>("physical_address"), t, kText, true),
      Mark(Property<&NetL2CommonData::m_l2ConnectionBreadcrumb>("l2_connection_breadcrumb"), t,
           kText, true),
      Mark(Property<&NetL2CommonData::m_dot11SignalQuality>("dot11_signal_quality"), t, kSignal,
           false, &OnWireless),
      Mark(Property<&NetL2CommonData::m_dot11Rssi>("dot11_rssi"), t, kSignal, false, &OnWireless),
  };
}

// Carries no predicate, so the analytics row also applies to a wired record, where the optional is
// unset and the row has no value.
PropertyRow SsidRow(PropertiesDescType t) {
  return Mark(Property<&NetL2CommonData::m_dot11Ssid>("dot11_ssid"), t, kText);
}

PropertyTable BuildDisconnectedTables(PropertiesDescType t) {
  return ToTable(L2CommonRows(t));
}

// Eleven rows: the six common ones, the SSID and four speeds. The speeds need no predicate,
// because the constructor fills them for wired and Wi-Fi adapters alike.
PropertyTable BuildStatisticsTables(PropertiesDescType t) {
  Rows rows = L2CommonRows(t);
  rows.push_back(SsidRow(t));
  rows.push_back(
      Mark(Property<&NetL2Statistics::m_txLinkSpeed>("l2_tx_link_speed_bits_ps"), t, kSpeed));
  rows.push_back(
      Mark(Property<&NetL2Statistics::m_rxLinkSpeed>("l2_rx_link_speed_bits_ps"), t, kSpeed));
  rows.push_back(Mark(Property<&NetL2Statistics::m_txAvgBps>("l2_tx_avg_bps"), t, kSpeed));
  rows.push_back(Mark(Property<&NetL2Statistics::m_rxAvgBps>("l2_rx_avg_bps"), t, kSpeed));
  return ToTable(rows);
}

// Rounds half away from zero; a value that is not finite (never expected) reports 0.
double RoundRate(double value) {
  // For example 2.5 gives 3 and 2.4 gives 2, while NaN and both infinities give 0.
  return std::isfinite(value) ? std::round(value) : 0.0;
}

}  // namespace

// ---- device_network_adapter ----

NetDeviceAdapterData::NetDeviceAdapterData(const NetAdapter& adapter)
    : EventDataImpl(adapter),
      m_manufacturer(adapter.m_manufacturer),
      m_model(adapter.m_model),
      m_driverName(adapter.m_driverName),
      m_driverProvider(adapter.m_driverProvider),
      m_driverVersion(adapter.m_driverVersion),
      m_driverPublishedDate(adapter.m_driverPublishedDate),
      m_driverInstallDate(adapter.m_driverInstallDate),
      m_driverProblem(adapter.m_hasProblem),
      m_driverProblemDescription(adapter.m_problemDesc.value_or(quelt::PlatformString())) {
  // The base class leaves this field empty, so it must be set here. It is also what `GetKey`
  // returns: taking the network address instead would change the key whenever that address differs
  // from the permanent one.
  m_physicalAddress = adapter.m_permanentPhysAddr;
}

// Names the kind of value that `GetKey` puts into the key, so the two must change together.
// Neither depends on the version or the table type.
EventKeyType NetDeviceAdapterData::GetKeyType(unsigned, PropertiesDescType) const {
  return EventKeyType::PhysicalAddress;
}

EventKey NetDeviceAdapterData::GetKey(unsigned, PropertiesDescType) const {
  return EventKey(m_physicalAddress);
}

// Twelve rows, of which the first five form the analytics identity. None has a predicate, so they
// apply to every adapter; a missing problem text has already become an empty one in the
// constructor.
PropertyTable NetDeviceAdapterData::BuildTables(PropertiesDescType t) {
  using D = NetDeviceAdapterData;
  return ToTable({
      Mark(Property<&NetCommonData::m_nicDescription>("nic_description"), t, kText, true),
      Mark(Property<&NetCommonData::m_nicType>("nic_type"), t, kText, true),
      Mark(AddressProperty<&NetCommonData::m_physicalAddress>("physical_address"), t, kText, true),
      Mark(Property<&D::m_manufacturer>("nic_manufacturer"), t, kText, true),
      Mark(Property<&D::m_model>("nic_model"), t, kText, true),
      Mark(Property<&D::m_driverName>("driver_name"), t, kText),
      Mark(Property<&D::m_driverProvider>("driver_provider"), t, kText),
      Mark(Property<&D::m_driverVersion>("driver_version"), t, kText),
      Mark(Property<&D::m_driverPublishedDate>("driver_published_date"), t, kTime),
      Mark(Property<&D::m_driverInstallDate>("driver_install_date"), t, kTime),
      Mark(Property<&D::m_driverProblem>("driver_problem"), t, kBool),
      Mark(Property<&D::m_driverProblemDescription>("driver_problem_description"), t, kText),
  });
}

// Initialised after `s_eventsDesc`, since definitions in one source file are initialised in their
// order. That works because a descriptor finds its table through a selector function when it is
// asked, not by reading rows while it is built.
const PropertyTable NetDeviceAdapterData::s_apiPropertyDescs =
    NetDeviceAdapterData::BuildTables(PropertiesDescType::Api);
const PropertyTable NetDeviceAdapterData::s_quorvPropertyDescs =
    NetDeviceAdapterData::BuildTables(PropertiesDescType::Quorv);

// ---- layer-2 records ----

int32_t NetL2CommonData::LimitRssi(double rssi) {
  // `std::clamp` would pass NaN through, and converting NaN to an integer is undefined behaviour,
  // so it is caught first and reported as the weakest value.
  if (std::isnan(rssi)) {
    return -90;
  }
  // Limiting before the cast keeps even an infinite input within the integer's range. For example
  // -95.5 gives -90, -55.7 gives -55 and -12 gives -30.
  return static_cast<int32_t>(std::trunc(std::clamp(rssi, -90.0, -30.0)));
}

NetL2CommonData::NetL2CommonData(const NetAdapter& adapter)
    : NetCommonData(adapter), m_l2ConnectionBreadcrumb(adapter.m_l2ConnectionBreadcrumb) {
  // Layer-2 events carry the address in use on the network, unlike the adapter snapshot, which
  // stores the permanent one in the same field.
  m_physicalAddress = adapter.m_networkPhysAddr;
  // An adapter object may still hold Wi-Fi values although its type is wired. Returning here keeps
  // them out of the record, which stays at 0, 0 and no SSID.
  if (!IsWireless()) {
    return;
  }
  // Taken as it is, without a limit; the statistics record later replaces it with a clamped
  // average.
  m_dot11SignalQuality = adapter.m_dot11SignalQuality;
  m_dot11Rssi = LimitRssi(adapter.m_dot11Rssi);
  // An SSID is any 32 bytes: the bytes themselves are checked, since in a UTF-8 locale the
  // conversion copies them as they are and never fails.
  if (!quelt::IsUtf8(adapter.m_dot11Ssid)) {
    // The record is still built; its SSID just stays unset, so the row has no value.
    QUELT_LOG_WARN(NetTrackerDiag::s_logger, "ssid UTF8 conversion falied.");
  } else if (auto ssid = quelt::ConvertUtf8ToMultibyte(adapter.m_dot11Ssid,
                                                       quelt::ConvertStringMode::Replace)) {
    m_dot11Ssid = fmt::format("{}", *ssid);
  } else {
    // Reached when the bytes are valid UTF-8 but the conversion gives no result. The outcome and
    // the message match the first case, so the log does not tell the two apart.
    QUELT_LOG_WARN(NetTrackerDiag::s_logger, "ssid UTF8 conversion falied.");
  }
}

NetL2ConnectCommonData::NetL2ConnectCommonData(const NetAdapter& adapter)
    : NetL2CommonData(adapter),
      m_ipv4Enabled(adapter.m_ipv4Enabled),
      m_ipv6Enabled(adapter.m_ipv6Enabled) {
  // For a disabled protocol the lists stay empty and the optionals unset, even if the adapter
  // still holds addresses. `HasIpv4` tests the copied flag, so the analytics rows drop out at the
  // same time.
  if (m_ipv4Enabled) {
    m_ipv4Addresses = adapter.m_ipv4Addresses;
    m_ipv4DnsServers = adapter.m_ipv4DnsServers;
    m_ipv4Gateways = adapter.m_ipv4Gateways;
    m_ipv4DhcpEnabled = adapter.m_ipv4DhcpEnabled;
    // The server is taken only when DHCP is known to be on; with DHCP off or unknown the field
    // stays unset.
    if (m_ipv4DhcpEnabled.value_or(false)) {
      m_ipv4DhcpServer = adapter.m_ipv4DhcpServer;
    }
  }
  if (m_ipv6Enabled) {
    m_ipv6Addresses = adapter.m_ipv6Addresses;
    m_ipv6DnsServers = adapter.m_ipv6DnsServers;
    m_ipv6Gateways = adapter.m_ipv6Gateways;
  }
  // The base constructor makes the same test, but its return ends only that constructor, so the
  // Wi-Fi fields below need their own.
  if (!IsWireless()) {
    return;
  }
  m_dot11Mode = adapter.m_dot11Mode;
  m_dot11AvailableModes = adapter.m_dot11AvailableModes;
  m_dot11WifiGen = adapter.m_dot11WifiGen;
  m_dot11Channel = static_cast<double>(adapter.m_dot11Channel);
  // Converts Hz to MHz: 2412000000 becomes 2412. The division is done in single precision and
  // widened afterwards, so the result carries the precision of a float.
  m_dot11Frequency =
      static_cast<double>(static_cast<float>(adapter.m_dot11Frequency) / 1'000'000.0f);
  m_dot11AuthAlgo = adapter.m_dot11AuthAlgo;
  m_dot11EncryptAlgo = adapter.m_dot11EncryptAlgo;
  m_dot11SecurityStandard = adapter.m_dot11SecurityStandard;
  m_dot11Bssid = adapter.m_dot11Bssid;
  m_dot11BssIpv4Address = adapter.m_dot11BssIpv4Address;
  m_dot11BssAvailableModes = adapter.m_dot11BssAvailableModes;
  m_dot11BssWifiGen = adapter.m_dot11BssWifiGen;
  m_dot11BssWpsEnabled = adapter.m_dot11BssWpsEnabled;
  // Modes left over from a time when WPS was enabled must not reach the record, since
  // `HasWpsModes` looks at the modes and not at this flag.
  if (m_dot11BssWpsEnabled.value_or(false)) {
    m_dot11BssWpsModes = adapter.m_dot11BssWpsModes;
  }
}

// The order of the calls below is the order of the rows, and it must be the same for both table
// types. `reconfigured` matters to one row of the client API table; the analytics rows come out
// equal for both values.
PropertyTable NetL2ConnectCommonData::BuildTables(PropertiesDescType t, bool reconfigured) {
  using D = NetL2ConnectCommonData;
  const bool api = t == PropertiesDescType::Api;
  Rows rows = L2CommonRows(t);
  rows.push_back(SsidRow(t));
  rows.push_back(Mark(Property<&D::m_ipv4Enabled>("ipv4_enabled"), t, kBool));
  rows.push_back(
      Mark(Property<&D::m_ipv4DhcpEnabled>("ipv4_dhcp_enabled"), t, kBool, false, &HasIpv4));
  rows.push_back(Mark(api && reconfigured
                          ? Property<&D::m_ipv4Addresses, "{:f}">("ipv4_addresses")
                          : Property<&D::m_ipv4Addresses, "{:fe}">("ipv4_addresses"),
                      t, kList, false, &HasIpv4));
  rows.push_back(Mark(api ? Property<&D::m_ipv4DnsServers>("ipv4_dns_servers")
                          : Property<&D::m_ipv4DnsServers, "{:e}">("ipv4_dns_servers"),
                      t, kList, false, &HasIpv4));
  rows.push_back(Mark(api ? Property<&D::m_ipv4Gateways>("ipv4_gateways")
                          : Property<&D::m_ipv4Gateways, "{:e}">("ipv4_gateways"),
                      t, kList, false, &HasIpv4));
  rows.push_back(Mark(api ? Property<&D::m_ipv4DhcpServer>("ipv4_dhcp_server")
                          : Property<&D::m_ipv4DhcpServer, "{:e}">("ipv4_dhcp_server"),
                      t, kText, false, &HasDhcpServer));
  // Has no predicate, since a record must be able to say that the protocol is off; the three IPv6
  // rows after it apply only when it is on.
  rows.push_back(Mark(Property<&D::m_ipv6Enabled>("ipv6_enabled"), t, kBool));
  rows.push_back(
      Mark(Property<&D::m_ipv6Addresses>("ipv6_addresses"), t, kList, false, &HasIpv6));
  rows.push_back(
      Mark(Property<&D::m_ipv6DnsServers>("ipv6_dns_servers"), t, kList, false, &HasIpv6));
  rows.push_back(Mark(Property<&D::m_ipv6Gateways>("ipv6_gateways"), t, kList, false, &HasIpv6));
  rows.push_back(Mark(Property<&D::m_dot11Mode>("dot11_mode"), t, kText, false, &OnWireless));
  rows.push_back(Mark(WithText(Property<&D::m_dot11AvailableModes>("dot11_available_modes"),
                               &AvailableModesText),
                      t, kList, false, &OnWireless));
  rows.push_back(
      Mark(Property<&D::m_dot11WifiGen>("dot11_wifi_generation"), t, kText, false, &OnWireless));
  rows.push_back(
      Mark(Property<&D::m_dot11Channel>("dot11_channel"), t, kSignal, false, &OnWireless));
  // The same value reads "2412" in the client API and "2412.00" in analytics.
  rows.push_back(Mark(api ? Property<&D::m_dot11Frequency>("dot11_frequency")
                          : Property<&D::m_dot11Frequency, "{:.2f}">("dot11_frequency"),
                      t, kFrequency, false, &OnWireless));
  rows.push_back(Mark(AddressProperty<&D::m_dot11Bssid>("dot11_bssid"), t, kText, false, &OnWireless));
  rows.push_back(Mark(api ? Property<&D::m_dot11BssIpv4Address>("dot11_bss_ipv4address")
                          : Property<&D::m_dot11BssIpv4Address, "{:e}">("dot11_bss_ipv4address"),
                      t, kText, false, &OnWireless));
  rows.push_back(
      Mark(WithText(Property<&D::m_dot11BssAvailableModes>("dot11_bss_available_modes"),
                    &BssAvailableModesText),
           t, kList, false, &OnWireless));
  rows.push_back(Mark(Property<&D::m_dot11BssWifiGen>("dot11_bss_wifi_generation"), t, kText,
                      false, &OnWireless));
  rows.push_back(Mark(Property<&D::m_dot11BssWpsEnabled>("dot11_bss_wps_enabled"), t, kBool,
                      false, &OnWireless));
  // Needs its own predicate: on Wi-Fi without a WPS mode the row is left out, while its neighbours
  // still apply.
  rows.push_back(Mark(Property<&D::m_dot11BssWpsModes>("dot11_bss_wps_modes"), t, kList, false,
                      &HasWpsModes));
  rows.push_back(
      Mark(Property<&D::m_dot11AuthAlgo>("dot11_auth_type"), t, kText, false, &OnWireless));
  rows.push_back(
      Mark(Property<&D::m_dot11EncryptAlgo>("dot11_encryption"), t, kText, false, &OnWireless));
  rows.push_back(Mark(Property<&D::m_dot11SecurityStandard>("dot11_security_standard"), t, kText,
                      false, &OnWireless));
  return ToTable(rows);
}

double NetL2Statistics::TakeBitRate(NetAdapter::ByteWindow& window) {
  using Window = NetAdapter::ByteWindow;
  // A rate needs two counts. With none or one so far the window stays untouched and waits for the
  // next.
  if (window.m_firstTime == Window::kUnsetTime || window.m_lastTime == Window::kUnsetTime) {
    return 0;
  }
  // The cast drops fractions: 2.5 s counts as 2 and 500 ms as 0.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::nanoseconds(window.m_lastTime - window.m_firstTime))
                           .count();
  // Also keeps the division below away from zero. Nothing has been changed yet, so the bytes of a
  // short window are counted in a later, longer one.
  if (seconds < 1) {
    return 0;
  }
  const double bytes = static_cast<double>(window.m_lastCount - window.m_firstCount);
  // The newest count becomes the start of the next window before it is cleared; clearing first
  // would lose it. Counts of 5000 and 6000 taken 4 s apart give 8 × 1000 / 4 = 2000 and leave 6000
  // as the next start.
  window.m_firstCount = window.m_lastCount;
  window.m_firstTime = window.m_lastTime;
  window.m_lastCount = 0;
  window.m_lastTime = Window::kUnsetTime;
  return 8.0 * bytes / static_cast<double>(seconds);
}

NetL2Statistics::NetL2Statistics(const NetAdapter& adapter, NetAdapter::NetAdapterStats& stats)
    : EventDataImpl(adapter) {
  // All six averages are taken whatever the adapter type, because taking one also trims its
  // series. Taking only those the record uses would let the others carry old samples into later
  // periods.
  const double quality = stats.m_signalQuality.TakePeriodAverage();
  const double rssi = stats.m_rssi.TakePeriodAverage();
  const double linkRx = stats.m_linkRxSpeed.TakePeriodAverage();
  const double linkTx = stats.m_linkTxSpeed.TakePeriodAverage();
  const double dot11Rx = stats.m_dot11RxSpeed.TakePeriodAverage();
  const double dot11Tx = stats.m_dot11TxSpeed.TakePeriodAverage();
  const bool wireless = IsWireless();
  // Wi-Fi adapters report the speeds of the 802.11 series, other adapters those of the general
  // link series.
  m_txLinkSpeed = RoundRate(wireless ? dot11Tx : linkTx);
  m_rxLinkSpeed = RoundRate(wireless ? dot11Rx : linkRx);
  m_txAvgBps = RoundRate(TakeBitRate(stats.m_txBytes));
  m_rxAvgBps = RoundRate(TakeBitRate(stats.m_rxBytes));
  // Replaces the momentary values that the base constructor copied with averages of the period.
  // Quality is rounded but RSSI truncated: 60.5 becomes 61, and -55.5 becomes -55.
  if (wireless) {
    m_dot11SignalQuality = static_cast<uint32_t>(std::clamp(std::round(quality), 0.0, 100.0));
    m_dot11Rssi = LimitRssi(rssi);
  }
}

const PropertyTable NetL2Connected::s_apiPropertyDescs =
    NetL2ConnectCommonData::BuildTables(PropertiesDescType::Api, false);
// The one table in which the flag changes a row: its "ipv4_addresses" uses "{:f}".
const PropertyTable NetL2Reconfigured::s_apiPropertyDescs =
    NetL2ConnectCommonData::BuildTables(PropertiesDescType::Api, true);
const PropertyTable NetL2Disconnected::s_apiPropertyDescs =
    BuildDisconnectedTables(PropertiesDescType::Api);
const PropertyTable NetL2Statistics::s_apiPropertyDescs =
    BuildStatisticsTables(PropertiesDescType::Api);
const PropertyTable NetL2Connected::s_quorvPropertyDescs =
    NetL2ConnectCommonData::BuildTables(PropertiesDescType::Quorv, false);
// Equal in content to the connected event's analytics table, yet an object of its own, as each
// event class has its own pair of tables.
const PropertyTable NetL2Reconfigured::s_quorvPropertyDescs =
    NetL2ConnectCommonData::BuildTables(PropertiesDescType::Quorv, true);
const PropertyTable NetL2Disconnected::s_quorvPropertyDescs =
    BuildDisconnectedTables(PropertiesDescType::Quorv);
const PropertyTable NetL2Statistics::s_quorvPropertyDescs =
    BuildStatisticsTables(PropertiesDescType::Quorv);

}  // namespace telemetry
