// The daemon's model of one network interface: its identity, its layer-2 connection and one
// statistics accumulator per forwarder that asked for network statistics.
//
// Contract:
//  1. The network tracker owns its adapters and serialises every access to them (its mutex);
//     an adapter has no lock and every operation runs on the caller's thread.
//  2. `s_dot11SignalRssiBias` is the only shared state: an atomic double that the tracker writes
//     at start and on every change of its option, and that both signal conversions read.
//  3. A forwarder is identified by the address of the object its shared pointer holds; the
//     accumulators keep their insertion order.
//  4. Every Wi-Fi field is meaningful only for an adapter of type Wireless (71).
//  5. Copying an adapter is a deep member-wise copy: texts, address lists, Wi-Fi data and every
//     accumulator with its samples are duplicated; forwarder references are shared.
//  6. The platform subclass supplies `GetNotifData` (the opaque datum of its change
//     notifications, released with free) and `GetCurrentTxBytes` (the interface's cumulative
//     received and sent bytes).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "deviceEntity/deviceEntity.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventTypes.h"
#include "tracker/forwarder.h"
#include "trackers/netTracker/netTypes.h"
#include "trackers/netTracker/valueCounter.h"

namespace telemetry {

// Releases a notification datum with the C library's free.
struct NetNotifDatumDeleter {
  void operator()(void* datum) const noexcept { std::free(datum); }
};
// The opaque datum that travels with a change notification; may be empty.
using NetNotifDatum = std::unique_ptr<void, NetNotifDatumDeleter>;

// What the latency tracker learns of the adapter behind a local address.
struct NetAdapterBasicInfo {
  quelt::PlatformString m_description;
  NetAdapterIfMibType m_type = NetAdapterIfMibType::Unknown;
  _NetPhysicalAddress m_physicalAddress;
  _TlmUuid m_l2ConnectionBreadcrumb;
};

class NetAdapter : public virtual DeviceEntity {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using ForwarderPtr = std::shared_ptr<Forwarder>;

  // The outcome of an update of an adapter.
  struct UpdateResults {
    TlmPutFlags device;
    TlmPutFlags connectedState;
    TlmPutFlags connectedProps;
    TlmPutFlags stats;

    bool operator==(const UpdateResults&) const = default;
  };

  // Cumulative byte counts at the start and at the end of a statistics period. Times are
  // steady-clock nanoseconds; `kUnsetTime` marks a time that is not set.
  struct ByteWindow {
    static constexpr int64_t kUnsetTime = std::numeric_limits<int64_t>::min();

    uint64_t m_firstCount = 0;
    uint64_t m_lastCount = 0;
    int64_t m_firstTime = kUnsetTime;
    int64_t m_lastTime = kUnsetTime;

    bool Empty() const { return m_firstTime == kUnsetTime; }
    // Starts the window, moves its end, or restarts it when the counter went back.
    void Add(uint64_t count, TimePoint now);
    void Reset() { *this = ByteWindow(); }
    static int64_t ToTicks(TimePoint time) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    }

    bool operator==(const ByteWindow&) const = default;
  };

  // One forwarder's statistics accumulator.
  struct NetAdapterStats {
    // The windows start only with non-zero counts.
    NetAdapterStats(std::chrono::nanoseconds gatherPeriod, TimePoint nextGatherTime,
                    uint64_t receivedBytes, uint64_t sentBytes);

    std::chrono::nanoseconds m_gatherPeriod;
    TimePoint m_nextGatherTime;
    bool m_gatherDue = false;
    ValueCounter<uint32_t> m_signalQuality;
    ValueCounter<int32_t> m_rssi;
    ValueCounter<uint64_t> m_linkRxSpeed;
    ValueCounter<uint64_t> m_linkTxSpeed;
    ValueCounter<uint64_t> m_dot11RxSpeed;
    ValueCounter<uint64_t> m_dot11TxSpeed;
    ByteWindow m_rxBytes;
    ByteWindow m_txBytes;

    // Empties every counter and both windows.
    void ClearSamples();
  };

  using ForwarderStatsList = std::vector<std::pair<ForwarderPtr, NetAdapterStats>>;

  static std::atomic<double> s_dot11SignalRssiBias;

  NetAdapter() = default;
  NetAdapter(const NetAdapter&) = default;
  NetAdapter& operator=(const NetAdapter&) = default;
  virtual ~NetAdapter();

  virtual NetNotifDatum GetNotifData() = 0;
  // The interface's cumulative received bytes, then its sent bytes; 0 when unknown.
  virtual void GetCurrentTxBytes(uint64_t& receivedBytes, uint64_t& sentBytes) = 0;
  // Clears the IPv4 and/or IPv6 configuration; with both flags also restarts every
  // accumulator and zeroes the current signal values. The outcome is in `connectedProps`.
  virtual UpdateResults ResetConnected(NetResetConnectionFlags flags);
  // Reads the WPS facts from the access point's information elements. Malformed elements
  // leave the adapter unchanged and give Error in `device`, `connectedState` and
  // `connectedProps`.
  virtual UpdateResults ParseBssInfoElements(size_t length, const uint8_t* data);

  // RSSI (dBm) to a signal quality of 0 to 100, and back (-90 to -30 dBm); both shifted by the
  // bias and truncated toward zero.
  static double QualityFromRssi(double rssi);
  static double RssiFromQuality(double quality);

  // The forwarder's accumulator, or NotFound.
  quelt::expected<NetAdapterStats*, TlmStatus> GetForwarderStats(const ForwarderPtr& forwarder);
  // True when an accumulator was added or its period changed.
  bool AddForwarderStats(const ForwarderPtr& forwarder, std::chrono::nanoseconds gatherPeriod);
  bool RemoveForwarderStats(const ForwarderPtr& forwarder);
  // Marks the accumulators whose next gather time is before `now` and moves it on.
  void GatherForwarderStats(TimePoint now);
  // Restarts every accumulator's period from now.
  void ResetStatsGatherPeriod();
  // The earliest next gather time while connected; the largest time point when disconnected
  // or without accumulators.
  TimePoint CalcGatherDuePeriod() const;

  // Identity.
  _NetPhysicalAddress m_permanentPhysAddr;
  _NetPhysicalAddress m_networkPhysAddr;
  NetAdapterIfMibType m_type = NetAdapterIfMibType::Unknown;
  quelt::PlatformString m_description;
  // 1 once the platform identified the adapter; no event concerns another.
  uint32_t m_status = 0;

  // Layer-2 connection.
  bool m_connected = false;
  bool m_ipv4Enabled = false;
  bool m_ipv6Enabled = false;
  _TlmUuid m_l2ConnectionBreadcrumb;
  std::vector<_NetIpv4Addr> m_ipv4Addresses;
  std::vector<_NetIpv4Addr> m_ipv4DnsServers;
  std::vector<_NetIpv4Addr> m_ipv4Gateways;
  _NetIpv4Addr m_ipv4DhcpServer;
  std::optional<bool> m_ipv4DhcpEnabled;
  std::vector<_NetIpv6Addr> m_ipv6Addresses;
  std::vector<_NetIpv6Addr> m_ipv6DnsServers;
  std::vector<_NetIpv6Addr> m_ipv6Gateways;

  // Wi-Fi.
  std::vector<NetDot11Mode> m_dot11AvailableModes;
  std::optional<NetWifiGen> m_dot11WifiGen;
  NetDot11Mode m_dot11Mode = NetDot11Mode::None;
  uint32_t m_dot11Frequency = 0;  // kHz
  uint32_t m_dot11Channel = 0;
  quelt::PlatformString m_dot11Ssid;
  uint32_t m_dot11SignalQuality = 0;
  double m_dot11Rssi = 0;
  std::optional<NetDot11AuthAlgo> m_dot11AuthAlgo;
  std::optional<NetDot11EncryptAlgo> m_dot11EncryptAlgo;
  NetDot11SecurityStandard m_dot11SecurityStandard = NetDot11SecurityStandard::None;
  std::optional<bool> m_dot11BssWpsEnabled;
  NetDot11WpsModes m_dot11BssWpsModes;
  _NetPhysicalAddress m_dot11Bssid;
  _NetIpv4Addr m_dot11BssIpv4Address;
  std::vector<NetDot11Mode> m_dot11BssAvailableModes;
  std::optional<NetWifiGen> m_dot11BssWifiGen;

  ForwarderStatsList m_forwarderStats;

 protected:
  // "desc: {}, permanent physAddr: {}, network physAddr: {}" of this adapter, for log lines.
  std::string Describe() const;
};

}  // namespace telemetry

template <>
struct fmt::formatter<telemetry::NetAdapter::UpdateResults> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const telemetry::NetAdapter::UpdateResults& results, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "device: {}, connectedState: {}, connectedProps: {}, stats: {}",
                          results.device, results.connectedState, results.connectedProps,
                          results.stats);
  }
};
