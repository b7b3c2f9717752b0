#include "trackers/netTracker/netAdapter.h"

#include <algorithm>
#include <cmath>

#include "trackers/netTracker/netTrackerDiag.h"

namespace telemetry {

namespace {

const auto& Logger() {
  return NetTrackerDiag::s_logger;
}

// The Microsoft vendor element that carries the WPS facts: OUI 00:50:F2, type 2.
constexpr uint8_t kVendorSpecificElement = 221;
constexpr uint8_t kWpsOui[] = {0x00, 0x50, 0xF2, 0x02};
constexpr size_t kWpsModesOffset = 8;
constexpr uint32_t kWpsModeMask = 0x0F;
constexpr uint32_t kWpsEnablingBits = 0x02 | 0x04 | 0x08;

template <typename Container>
TlmPutFlag ClearList(Container& list) {
  if (list.empty()) {
    return TlmPutFlag::Unchanged;
  }
  list.clear();
  return TlmPutFlag::Changed;
}

}  // namespace

std::atomic<double> NetAdapter::s_dot11SignalRssiBias{0.0};

void NetAdapter::ByteWindow::Add(uint64_t count, TimePoint now) {
  if (Empty()) {
    m_firstCount = count;
    m_firstTime = ToTicks(now);
  } else if (count < m_firstCount) {
    // The interface counter went back (the interface was reset): measure from here.
    m_firstCount = count;
    m_firstTime = ToTicks(now);
    m_lastCount = 0;
    m_lastTime = kUnsetTime;
  } else {
    m_lastCount = count;
    m_lastTime = ToTicks(now);
  }
}

NetAdapter::NetAdapterStats::NetAdapterStats(std::chrono::nanoseconds gatherPeriod,
                                             TimePoint nextGatherTime, uint64_t receivedBytes,
                                             uint64_t sentBytes)
    : m_gatherPeriod(gatherPeriod), m_nextGatherTime(nextGatherTime) {
  const TimePoint now = Clock::now();
  if (receivedBytes != 0) {
    m_rxBytes.Add(receivedBytes, now);
  }
  if (sentBytes != 0) {
    m_txBytes.Add(sentBytes, now);
  }
}

void NetAdapter::NetAdapterStats::ClearSamples() {
  m_signalQuality.Clear();
  m_rssi.Clear();
  m_linkRxSpeed.Clear();
  m_linkTxSpeed.Clear();
  m_dot11RxSpeed.Clear();
  m_dot11TxSpeed.Clear();
  m_rxBytes.Reset();
  m_txBytes.Reset();
}

NetAdapter::~NetAdapter() = default;

std::string NetAdapter::Describe() const {
  return fmt::format("desc: {}, permanent physAddr: {}, network physAddr: {}", m_description,
                     m_permanentPhysAddr, m_networkPhysAddr);
}

double NetAdapter::QualityFromRssi(double rssi) {
  const double bias = s_dot11SignalRssiBias.load();
  const double quality = std::trunc(((rssi + bias) + 30) / -60 * -100 + 100);
  return std::clamp(quality, 0.0, 100.0);
}

double NetAdapter::RssiFromQuality(double quality) {
  const double bias = s_dot11SignalRssiBias.load();
  const double rssi = std::trunc((quality - 100) / -100 * -60 - 30 - bias);
  return std::clamp(rssi, -90.0, -30.0);
}

NetAdapter::UpdateResults NetAdapter::ResetConnected(NetResetConnectionFlags flags) {
  QUELT_LOG_TRACE(Logger(), "> {}", Describe());
  UpdateResults result;
  if (flags.test(NetResetConnectionFlag::Ipv4)) {
    result.connectedProps |= ClearList(m_ipv4Addresses);
    result.connectedProps |= ClearList(m_ipv4DnsServers);
    result.connectedProps |= ClearList(m_ipv4Gateways);
    result.connectedProps |= TlmPutFrom(m_ipv4DhcpServer, _NetIpv4Addr{});
    if (m_ipv4DhcpEnabled) {
      m_ipv4DhcpEnabled.reset();
      result.connectedProps |= TlmPutFlag::Changed;
    } else {
      result.connectedProps |= TlmPutFlag::Unchanged;
    }
  }
  if (flags.test(NetResetConnectionFlag::Ipv6)) {
    result.connectedProps |= ClearList(m_ipv6Addresses);
    result.connectedProps |= ClearList(m_ipv6DnsServers);
    result.connectedProps |= ClearList(m_ipv6Gateways);
  }
  if (flags.test(NetResetConnectionFlag::Ipv4) && flags.test(NetResetConnectionFlag::Ipv6)) {
    const TimePoint now = Clock::now();
    for (auto& [forwarder, stats] : m_forwarderStats) {
      stats.m_nextGatherTime = now + stats.m_gatherPeriod;
      stats.m_gatherDue = false;
      stats.ClearSamples();
      m_dot11SignalQuality = 0;
      m_dot11Rssi = 0;
    }
  }
  QUELT_LOG_TRACE(Logger(), "> {}, result: {}", Describe(), result);
  return result;
}

NetAdapter::UpdateResults NetAdapter::ParseBssInfoElements(size_t length, const uint8_t* data) {
  QUELT_LOG_TRACE(Logger(), "> {}", Describe());
  bool wpsEnabled = false;
  NetDot11WpsModes modes;
  size_t position = 0;
  while (data != nullptr && position < length) {
    const size_t remaining = length - position;
    const uint8_t* element = data + position;
    if (remaining < 2 || size_t{element[1]} + 2 > remaining) {
      QUELT_LOG_ERROR(Logger(), "> {}, result: {}", Describe(), TlmPutFlag::Error);
      UpdateResults error;
      error.device = TlmPutFlag::Error;
      error.connectedState = TlmPutFlag::Error;
      error.connectedProps = TlmPutFlag::Error;
      return error;
    }
    const uint8_t id = element[0];
    const size_t payloadLength = element[1];
    if (id == kVendorSpecificElement && payloadLength >= kWpsModesOffset &&
        std::equal(std::begin(kWpsOui), std::end(kWpsOui), element + 2)) {
      const uint32_t bits = element[kWpsModesOffset] & kWpsModeMask;
      modes = NetDot11WpsModes(bits);
      wpsEnabled = (bits & kWpsEnablingBits) != 0;
      break;
    }
    position += 2 + payloadLength;
  }
  UpdateResults result;
  if (!m_dot11BssWpsEnabled || *m_dot11BssWpsEnabled != wpsEnabled) {
    m_dot11BssWpsEnabled = wpsEnabled;
    result.connectedProps |= TlmPutFlag::Changed;
  } else {
    result.connectedProps |= TlmPutFlag::Unchanged;
  }
  result.connectedProps |= TlmPutFrom(m_dot11BssWpsModes, modes);
  QUELT_LOG_TRACE(Logger(), "> {}, result: {}", Describe(), result);
  return result;
}

quelt::expected<NetAdapter::NetAdapterStats*, TlmStatus> NetAdapter::GetForwarderStats(
    const ForwarderPtr& forwarder) {
  for (auto& [owner, stats] : m_forwarderStats) {
    if (owner.get() == forwarder.get()) {
      return &stats;
    }
  }
  return quelt::unexpected(TlmStatus::NotFound);
}

bool NetAdapter::AddForwarderStats(const ForwarderPtr& forwarder,
                                   std::chrono::nanoseconds gatherPeriod) {
  if (auto existing = GetForwarderStats(forwarder)) {
    NetAdapterStats& stats = **existing;
    if (stats.m_gatherPeriod == gatherPeriod) {
      return false;
    }
    stats.m_gatherPeriod = gatherPeriod;
    stats.m_nextGatherTime = Clock::now() + gatherPeriod;
    return true;
  }
  uint64_t received = 0;
  uint64_t sent = 0;
  GetCurrentTxBytes(received, sent);
  m_forwarderStats.emplace_back(
      forwarder, NetAdapterStats(gatherPeriod, Clock::now() + gatherPeriod, received, sent));
  return true;
}

bool NetAdapter::RemoveForwarderStats(const ForwarderPtr& forwarder) {
  const auto found =
      std::find_if(m_forwarderStats.begin(), m_forwarderStats.end(),
                   [&](const auto& entry) { return entry.first.get() == forwarder.get(); });
  if (found == m_forwarderStats.end()) {
    return false;
  }
  m_forwarderStats.erase(found);
  return true;
}

void NetAdapter::GatherForwarderStats(TimePoint now) {
  for (auto& [forwarder, stats] : m_forwarderStats) {
    if (stats.m_nextGatherTime < now) {
      stats.m_nextGatherTime = now + stats.m_gatherPeriod;
      stats.m_gatherDue = true;
    }
  }
}

void NetAdapter::ResetStatsGatherPeriod() {
  const TimePoint now = Clock::now();
  for (auto& [forwarder, stats] : m_forwarderStats) {
    stats.m_nextGatherTime = now + stats.m_gatherPeriod;
    stats.m_gatherDue = false;
  }
}

NetAdapter::TimePoint NetAdapter::CalcGatherDuePeriod() const {
  if (!m_connected) {
    const auto left = TimePoint::max() - Clock::now();
    QUELT_LOG_TRACE(Logger(),
                    "NetAdapter is disconnected and using max value for gather period, "
                    "period:{}ms.",
                    std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    return TimePoint::max();
  }
  TimePoint due = TimePoint::max();
  for (const auto& [forwarder, stats] : m_forwarderStats) {
    due = std::min(due, stats.m_nextGatherTime);
  }
  return due;
}

}  // namespace telemetry
