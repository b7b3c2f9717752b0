// The records of the latency tracker's events: "lan_gw_latency" (the default gateway of the
// local network) and "wan_dns_latency" (a DNS server on the wide-area network).
//
// Contract:
//  - Both carry the same fields: per IP version the target's address text, the average round
//    trip in whole milliseconds and the packet loss in percent (each absent when not measured),
//    and the adapter through which the target was reached ("Unknown Adapter", type 0, an empty
//    physical address and a zero breadcrumb until one is found).
//  - One version of the client API table (the six measurements) and one of the analytics table
//    (the four adapter facts, marked as identity, then the six measurements); the two events
//    differ only in their property names.
//  - A gather cycle fills one record under the tracker's mutex; each subscriber is handed its
//    own copy, which is never changed afterwards and is read from any thread.
#pragma once

#include <optional>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"

namespace telemetry {

class LatencyCommonData : public EventData {
 public:
  LatencyCommonData() = default;

  std::optional<quelt::PlatformString> m_ipv4TargetAddr;
  std::optional<double> m_ipv4AvgResp;
  std::optional<double> m_ipv4PacketLossRate;
  std::optional<quelt::PlatformString> m_ipv6TargetAddr;
  std::optional<double> m_ipv6AvgResp;
  std::optional<double> m_ipv6PacketLossRate;
  quelt::PlatformString m_nicDescription = "Unknown Adapter";
  NetAdapterIfMibType m_nicType = NetAdapterIfMibType::Unknown;
  _NetPhysicalAddress m_physicalAddress;
  _TlmUuid m_l2ConnectionBreadcrumb;

  // The measurement names in table order: address, average, loss for IPv4, then for IPv6.
  struct Names {
    const char* measurements[6];
  };

 protected:
  static PropertyTable Tables(const Names& names, bool quorv);
};

class LanGatewayLatencyData : public EventDataImpl<LanGatewayLatencyData, LatencyCommonData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

class WanDnsLatencyData : public EventDataImpl<WanDnsLatencyData, LatencyCommonData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

}  // namespace telemetry
