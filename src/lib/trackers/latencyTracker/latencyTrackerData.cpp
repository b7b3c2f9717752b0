/*
 * Builds the four static property tables through which the two latency events are read. One shared
 * routine binds the same record fields for both events, and each event supplies its own six
 * measurement names. The client API tables carry the measurements alone; the analytics tables put
 * the adapter facts first and give each row a type code.
 */
#include "trackers/latencyTracker/latencyTrackerData.h"

namespace telemetry {

namespace {

// Analytics type codes.
constexpr uint32_t kText = 10;
constexpr uint32_t kDouble = 14;

const LatencyCommonData::Names kLanNames = {{"ipv4_gw_addr", "ipv4_gw_avg_resp",
                                             "ipv4_gw_packet_loss_rate", "ipv6_gw_addr",
                                             "ipv6_gw_avg_resp", "ipv6_gw_packet_loss_rate"}};

const LatencyCommonData::Names kWanNames = {
    {"ipv4_wan_dns_target_addr", "ipv4_wan_dns_avg_resp", "ipv4_wan_dns_packet_loss_rate",
     "ipv6_wan_dns_target_addr", "ipv6_wan_dns_avg_resp", "ipv6_wan_dns_packet_loss_rate"}};

}  // namespace

PropertyTable LatencyCommonData::Tables(const Names& names, bool quorv) {
  using Self = LatencyCommonData;
  PropertyRow measurements[] = {
      Property<&Self::m_ipv4TargetAddr>(names.measurements[0]),
      Property<&Self::m_ipv4AvgResp>(names.measurements[1]),
      Property<&Self::m_ipv4PacketLossRate>(names.measurements[2]),
      Property<&Self::m_ipv6TargetAddr>(names.measurements[3]),
      Property<&Self::m_ipv6AvgResp>(names.measurements[4]),
      Property<&Self::m_ipv6PacketLossRate>(names.measurements[5]),
  };
  // Returns before any code is set, so API rows carry neither an analytics type nor an identity
  // mark.
  if (!quorv) {
    return PropertyVersions(1, {measurements[0], measurements[1], measurements[2], measurements[3],
                                measurements[4], measurements[5]});
  }
  for (int i = 0; i < 6; ++i) {
    // Relies on the order address, average, loss within each IP version: rows 0 and 3 get the text
    // code 10, rows 1, 2, 4 and 5 the double code 14.
    measurements[i].Quorv(i % 3 == 0 ? kText : kDouble);
  }
  // The second argument `true` marks an adapter row as identity; the measurement rows go in
  // without it.
  return PropertyVersions(
      1,
      {
          Property<&Self::m_nicDescription>("nic_description").Quorv(kText, true),
          Property<&Self::m_nicType>("nic_type").Quorv(kText, true),
          Property<&Self::m_physicalAddress>("physical_address").Quorv(kText, true),
          Property<&Self::m_l2ConnectionBreadcrumb>("l2_connection_breadcrumb").Quorv(kText, true),
          measurements[0],
          measurements[1],
          measurements[2],
          measurements[3],
          measurements[4],
          measurements[5],
      });
}

const PropertyTable LanGatewayLatencyData::s_apiPropertyDescs = Tables(kLanNames, false);
const PropertyTable LanGatewayLatencyData::s_quorvPropertyDescs = Tables(kLanNames, true);
const PropertyTable WanDnsLatencyData::s_apiPropertyDescs = Tables(kWanNames, false);
const PropertyTable WanDnsLatencyData::s_quorvPropertyDescs = Tables(kWanNames, true);

}  // namespace telemetry
