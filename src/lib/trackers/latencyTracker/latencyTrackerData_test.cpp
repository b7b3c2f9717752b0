// The latency records' property tables, and the texts of a fresh and of a measured record.
#include "trackers/latencyTracker/latencyTrackerData.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace telemetry {
namespace {

std::string Text(const EventData& data, PropertiesDescType type, const std::string& name) {
  for (const EventProperty& p : data.GetPropertiesDesc(1, type)) {
    if (p.m_name == name) {
      return p.m_hasValue(data) ? std::string(p.m_toString(data)) : "<none>";
    }
  }
  return "<missing>";
}

std::vector<std::string> Names(const PropertyList& list) {
  std::vector<std::string> names;
  for (const EventProperty& p : list) {
    names.emplace_back(p.m_name);
  }
  return names;
}

TEST(LatencyTrackerDataTest, TablesNameTheirPropertiesInOrderWithTheirMarks) {
  LanGatewayLatencyData lan;
  WanDnsLatencyData wan;
  EXPECT_EQ(
      Names(lan.GetApiPropertiesDesc(1)),
      (std::vector<std::string>{"ipv4_gw_addr", "ipv4_gw_avg_resp", "ipv4_gw_packet_loss_rate",
                                "ipv6_gw_addr", "ipv6_gw_avg_resp", "ipv6_gw_packet_loss_rate"}));
  const std::vector<std::string> wanQuorv = Names(wan.GetQuorvPropertiesDesc(1));
  EXPECT_EQ(
      wanQuorv,
      (std::vector<std::string>{
          "nic_description", "nic_type", "physical_address", "l2_connection_breadcrumb",
          "ipv4_wan_dns_target_addr", "ipv4_wan_dns_avg_resp", "ipv4_wan_dns_packet_loss_rate",
          "ipv6_wan_dns_target_addr", "ipv6_wan_dns_avg_resp", "ipv6_wan_dns_packet_loss_rate"}));
  const PropertyList& quorv = lan.GetQuorvPropertiesDesc(1);
  // Four adapter texts, then address, average and loss for each IP version.
  const std::vector<uint32_t> codes = {10, 10, 10, 10, 10, 14, 14, 10, 14, 14};
  for (size_t i = 0; i < quorv.size(); ++i) {
    EXPECT_EQ(quorv[i].m_quorvFieldType, codes[i]) << quorv[i].m_name;
    EXPECT_EQ(quorv[i].m_quorvIdentity, i < 4) << quorv[i].m_name;
    // The adapter facts always have a value, if only a default; the measurements may be absent.
    EXPECT_EQ(quorv[i].m_isOptional, i >= 4) << quorv[i].m_name;
    // The four adapter rows shift the pattern: the addresses now sit at 4 and 7, both with
    // remainder 1, which leaves 5, 6, 8 and 9 as the numeric rows.
    EXPECT_EQ(quorv[i].m_isArithmetic, i >= 4 && i % 3 != 1) << quorv[i].m_name;
    EXPECT_FALSE(quorv[i].m_isBoolean || quorv[i].m_isContainer);
  }
  for (const EventProperty& p : lan.GetApiPropertiesDesc(1)) {
    // The marks must be unset here, not merely false or zero.
    EXPECT_FALSE(p.m_quorvFieldType.has_value() || p.m_quorvIdentity.has_value());
  }
  // Version 1 is the only one; a number on either side of it throws instead of giving an empty
  // list.
  EXPECT_THROW(lan.GetApiPropertiesDesc(2), std::out_of_range);
  EXPECT_THROW(lan.GetQuorvPropertiesDesc(2), std::out_of_range);
  EXPECT_THROW(wan.GetApiPropertiesDesc(0), std::out_of_range);
}

TEST(LatencyTrackerDataTest, AFreshRecordNamesNoAdapterAndAMeasuredOneItsValues) {
  const PropertiesDescType quorv = PropertiesDescType::Quorv;
  LanGatewayLatencyData fresh;
  EXPECT_EQ(Text(fresh, quorv, "nic_description"), "Unknown Adapter");
  EXPECT_EQ(Text(fresh, quorv, "nic_type"), "Unknown");
  EXPECT_EQ(Text(fresh, quorv, "physical_address"), "");
  // The zero breadcrumb is still printed in full, since it counts as a value and not as an absent
  // one.
  EXPECT_EQ(Text(fresh, quorv, "l2_connection_breadcrumb"), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Text(fresh, quorv, "ipv4_gw_addr"), "<none>");
  EXPECT_EQ(Text(fresh, quorv, "ipv6_gw_packet_loss_rate"), "<none>");

  // A target that never answered: the loss is known, but there is no round trip to average, so the
  // average stays absent and is not reported as 0.
  LanGatewayLatencyData lost;
  lost.m_ipv4TargetAddr = "192.168.1.1";
  lost.m_ipv4PacketLossRate = 100.0;
  EXPECT_EQ(Text(lost, PropertiesDescType::Api, "ipv4_gw_addr"), "192.168.1.1");
  // A whole double prints without decimals, 100.0 as "100".
  EXPECT_EQ(Text(lost, PropertiesDescType::Api, "ipv4_gw_packet_loss_rate"), "100");
  EXPECT_EQ(Text(lost, PropertiesDescType::Api, "ipv4_gw_avg_resp"), "<none>");

  WanDnsLatencyData measured;
  measured.m_ipv6AvgResp = 12.0;
  measured.m_ipv6PacketLossRate = 0.0;
  measured.m_nicType = NetAdapterIfMibType::Wireless;
  // The length is set along with the bytes; the text shows six lower-case pairs and keeps leading
  // zeros, so 0x01 gives "01".
  measured.m_physicalAddress.m_length = 6;
  measured.m_physicalAddress.m_address = {0xa4, 0x83, 0xe7, 0x01, 0x02, 0x03};
  EXPECT_EQ(Text(measured, quorv, "ipv6_wan_dns_avg_resp"), "12");
  EXPECT_EQ(Text(measured, quorv, "ipv6_wan_dns_packet_loss_rate"), "0");
  EXPECT_EQ(Text(measured, quorv, "nic_type"), "Wireless");
  EXPECT_EQ(Text(measured, quorv, "physical_address"), "a4:83:e7:01:02:03");

  // A copy is what each subscriber receives.
  const WanDnsLatencyData copy = measured;
  EXPECT_EQ(Text(copy, quorv, "ipv6_wan_dns_avg_resp"), "12");
}

}  // namespace
}  // namespace telemetry
