#include "trackers/netTracker/macos/netAdapterMacos.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "macos/utils/cfRef.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "trackers/netTracker/macos/netInterfaceTable.h"
#include "trackers/netTracker/netTrackerDiag.h"

namespace telemetry::macos {

namespace {

// Equal as sets: every address of each list is in the other (the lists are short).
template <typename Address>
bool SameSet(const std::vector<Address>& a, const std::vector<Address>& b) {
  auto within = [](const std::vector<Address>& from, const std::vector<Address>& in) {
    return std::all_of(from.begin(), from.end(), [&in](const Address& address) {
      return std::find(in.begin(), in.end(), address) != in.end();
    });
  };
  return within(a, b) && within(b, a);
}

}  // namespace

NetAdapterMacos::~NetAdapterMacos() = default;

NetNotifDatum NetAdapterMacos::GetNotifData() {
  void* block = std::malloc(sizeof(m_notifData));
  if (block == nullptr) {
    QUELT_LOG_ERROR(NetTrackerDiag::s_logger, "> {}, result: {}", Describe(),
                    TlmStatus::OutOfMemory);
    return NetNotifDatum();
  }
  std::memcpy(block, &m_notifData, sizeof(m_notifData));
  return NetNotifDatum(block);
}

void NetAdapterMacos::GetCurrentTxBytes(uint64_t& receivedBytes, uint64_t& sentBytes) {
  receivedBytes = 0;
  sentBytes = 0;
  auto row = ReadNetInterfaceRow(m_interfaceName);
  if (!row) {
    if (row.error() == NetInterfaceTableError::NoTable) {
      QUELT_LOG_ERROR(NetTrackerDiag::s_logger, "Cannot get net info by sysctl for {}",
                      m_interfaceName);
    } else {
      QUELT_LOG_ERROR(NetTrackerDiag::s_logger, "Cannot retrieve data tx info for {}",
                      m_interfaceName);
    }
    return;
  }
  receivedBytes = row->m_receivedBytes;
  sentBytes = row->m_sentBytes;
}

void NetAdapterMacos::SetBreadcrumbs() {
  m_l2ConnectionBreadcrumb = _TlmUuid();
  CFRef<CFUUIDRef> uuid(CFUUIDCreate(kCFAllocatorDefault));
  if (!uuid) {
    return;
  }
  const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(uuid.Get());
  _TlmUuid& id = m_l2ConnectionBreadcrumb;
  id.Data1 = (uint32_t{bytes.byte0} << 24) | (uint32_t{bytes.byte1} << 16) |
             (uint32_t{bytes.byte2} << 8) | bytes.byte3;
  id.Data2 = static_cast<uint16_t>((bytes.byte4 << 8) | bytes.byte5);
  id.Data3 = static_cast<uint16_t>((bytes.byte6 << 8) | bytes.byte7);
  id.Data4 = {bytes.byte8,  bytes.byte9,  bytes.byte10, bytes.byte11,
              bytes.byte12, bytes.byte13, bytes.byte14, bytes.byte15};
}

bool NetAdapterMacos::EqualConnectionProps(const NetAdapterMacos& other) const {
  return m_type == other.m_type && m_permanentPhysAddr == other.m_permanentPhysAddr &&
         m_networkPhysAddr == other.m_networkPhysAddr &&
         quelt::PlatformStringCaseInsensitiveEquals(m_description, other.m_description) &&
         m_ipv4Enabled == other.m_ipv4Enabled &&
         m_ipv4Addresses.size() == other.m_ipv4Addresses.size() &&
         m_ipv6Enabled == other.m_ipv6Enabled &&
         m_ipv6Addresses.size() == other.m_ipv6Addresses.size() &&
         m_dot11Channel == other.m_dot11Channel && m_dot11Frequency == other.m_dot11Frequency &&
         m_dot11SecurityStandard == other.m_dot11SecurityStandard &&
         m_dot11Mode == other.m_dot11Mode &&
         quelt::PlatformStringCaseInsensitiveEquals(m_dot11Ssid, other.m_dot11Ssid) &&
         SameSet(m_ipv4Addresses, other.m_ipv4Addresses) &&
         SameSet(m_ipv6Addresses, other.m_ipv6Addresses);
}

void NetAdapterMacos::SetConnectionProps(const NetAdapterMacos& other) {
  ResetConnected(NetResetConnectionFlags(NetResetConnectionFlag::Ipv4) |
                 NetResetConnectionFlag::Ipv6);
  m_type = other.m_type;
  m_status = other.m_status;
  m_permanentPhysAddr = other.m_permanentPhysAddr;
  m_networkPhysAddr = other.m_networkPhysAddr;
  m_manufacturer = other.m_manufacturer;
  m_model = other.m_model;
  m_description = other.m_description;
  m_connected = other.m_connected;
  m_ipv4Enabled = other.m_ipv4Enabled;
  m_ipv4Addresses = other.m_ipv4Addresses;
  m_ipv6Enabled = other.m_ipv6Enabled;
  m_ipv6Addresses = other.m_ipv6Addresses;
  m_dot11Channel = other.m_dot11Channel;
  m_dot11SecurityStandard = other.m_dot11SecurityStandard;
  m_dot11Mode = other.m_dot11Mode;
  m_dot11Frequency = other.m_dot11Frequency;
  m_dot11Ssid = other.m_dot11Ssid;
  m_dot11Rssi = other.m_dot11Rssi;
  m_dot11SignalQuality = other.m_dot11SignalQuality;
}

}  // namespace telemetry::macos
