// Echo requests on the wire, and which received datagrams belong to a probe.
#include "pingLib/icmpEcho.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telemetry::icmp {
namespace {

using Bytes = std::vector<uint8_t>;

const _NetIpv4Addr kTarget{{192, 168, 7, 1}, 0};
const _NetIpv4Addr kOther{{192, 168, 7, 99}, 0};
const _NetIpv4Addr kRouter{{10, 0, 0, 1}, 0};
constexpr EchoProbe kProbe{0x1234, 3};

Bytes Echo(uint8_t type, uint16_t id, uint16_t seq, size_t payload = 8) {
  Bytes message{type,
                0,
                0,
                0,
                static_cast<uint8_t>(id >> 8),
                static_cast<uint8_t>(id),
                static_cast<uint8_t>(seq >> 8),
                static_cast<uint8_t>(seq)};
  message.resize(8 + payload, 0);
  return message;
}

// An IPv4 header of `options` 4-byte words of options, from `src` to `dst`, before `body`.
Bytes Ipv4(const _NetIpv4Addr& src, const _NetIpv4Addr& dst, const Bytes& body, int options = 0,
           uint8_t protocol = 1) {
  Bytes packet(20 + 4 * options, 0);
  packet[0] = static_cast<uint8_t>(0x40 | (5 + options));
  packet[9] = protocol;
  std::copy(src.m_address.begin(), src.m_address.end(), packet.begin() + 12);
  std::copy(dst.m_address.begin(), dst.m_address.end(), packet.begin() + 16);
  for (int i = 0; i < 4 * options; ++i) {
    packet[20 + i] = 1;  // no-operation options
  }
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

Bytes Cut(Bytes bytes, size_t n) {
  bytes.resize(bytes.size() - n);
  return bytes;
}

// An ICMP error of `type` quoting `quoted`.
Bytes Error(uint8_t type, const Bytes& quoted) {
  Bytes message{type, 0, 0, 0, 0, 0, 0, 0};
  message.insert(message.end(), quoted.begin(), quoted.end());
  return message;
}

// What the host sends for the probe (its IPv4 header and the first 8 bytes of the request).
Bytes OurRequest(const EchoProbe& probe = kProbe, const _NetIpv4Addr& to = kTarget) {
  return Ipv4(kOther, to, Echo(kIpv4EchoRequest, probe.identifier, probe.sequence, 0));
}

TEST(IcmpEchoRequestTest, CarriesTheProbeAndAChecksumThatSumsToZero) {
  const Bytes payload(32, 0);
  const Bytes message = BuildIcmpEchoRequest(false, {0xbeef, 0x0102}, payload);
  ASSERT_EQ(message.size(), 40u);
  EXPECT_EQ(message[0], 8);
  EXPECT_EQ(message[1], 0);
  EXPECT_EQ(message[4], 0xbe);
  EXPECT_EQ(message[5], 0xef);
  EXPECT_EQ(message[6], 0x01);
  EXPECT_EQ(message[7], 0x02);
  // A message with its checksum in place sums to all ones, whose complement is 0.
  EXPECT_EQ(Checksum(message.data(), message.size()), 0);
  EXPECT_EQ(BuildIcmpEchoRequest(true, {1, 0}, payload)[0], 128);
}

TEST(IcmpEchoRequestTest, ChecksumAddsAnOddLastByteAndFoldsTheCarries) {
  // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to 2ddf0, folded ddf2, complement 220d
  // (bytes as they lie in memory, read here on a little-endian host).
  const Bytes words{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  const uint16_t sum = Checksum(words.data(), words.size());
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&sum);
  EXPECT_EQ(bytes[0], 0x22);
  EXPECT_EQ(bytes[1], 0x0d);
  const Bytes odd{0xff};
  EXPECT_EQ(Checksum(odd.data(), odd.size()), static_cast<uint16_t>(~0xffu));
  EXPECT_EQ(Checksum(nullptr, 0), 0xffff);
}

struct Ipv4Case {
  std::string name;
  Bytes datagram;
  bool withIpHeader;
  _NetIpv4Addr sender;
  ReplyClass expected;
};

TEST(IcmpEchoReplyTest, ClassifiesIpv4Datagrams) {
  const ReplyClass notOurs{};
  const ReplyClass reply{ReplyKind::EchoReply, 0};
  const std::vector<Ipv4Case> cases = {
      {"reply", Ipv4(kTarget, kOther, Echo(0, 0x1234, 3)), true, kTarget, reply},
      {"reply without header (datagram socket)", Echo(0, 0x1234, 3), false, kTarget, reply},
      {"reply behind a header with options", Ipv4(kTarget, kOther, Echo(0, 0x1234, 3), 3), true,
       kTarget, reply},
      {"another identifier", Ipv4(kTarget, kOther, Echo(0, 0x1235, 3)), true, kTarget, notOurs},
      {"a late sequence number", Ipv4(kTarget, kOther, Echo(0, 0x1234, 2)), true, kTarget, notOurs},
      {"a reply from another host", Ipv4(kOther, kOther, Echo(0, 0x1234, 3)), true, kOther,
       notOurs},
      {"the host's own echo request", Ipv4(kTarget, kTarget, Echo(8, 0x1234, 3)), true, kTarget,
       notOurs},
      {"an informational type with our numbers", Ipv4(kTarget, kOther, Echo(13, 0x1234, 3)), true,
       kTarget, notOurs},
      {"unreachable quoting our request",
       Ipv4(kRouter, kOther, Error(3, OurRequest())),
       true,
       kRouter,
       {ReplyKind::Error, 3}},
      {"time exceeded quoting our request behind options",
       Ipv4(kRouter, kOther, Error(11, Ipv4(kOther, kTarget, Echo(8, 0x1234, 3, 0), 2))),
       true,
       kRouter,
       {ReplyKind::Error, 11}},
      {"unreachable quoting another program's request",
       Ipv4(kRouter, kOther, Error(3, OurRequest({0x4321, 3}))), true, kRouter, notOurs},
      {"unreachable quoting an earlier probe",
       Ipv4(kRouter, kOther, Error(3, OurRequest({0x1234, 2}))), true, kRouter, notOurs},
      {"unreachable quoting a request to another host",
       Ipv4(kRouter, kOther, Error(3, OurRequest(kProbe, kOther))), true, kRouter, notOurs},
      {"unreachable quoting a UDP datagram",
       Ipv4(kRouter, kOther, Error(3, Ipv4(kOther, kTarget, Echo(8, 0x1234, 3, 0), 0, 17))), true,
       kRouter, notOurs},
      {"unreachable whose own bytes 4 to 7 hold our numbers",
       Ipv4(kRouter, kOther, Echo(3, 0x1234, 3)), true, kRouter, notOurs},
      {"unreachable with a cut quotation", Ipv4(kRouter, kOther, Error(3, Cut(OurRequest(), 4))),
       true, kRouter, notOurs},
      {"shorter than an IPv4 header", Bytes(19, 0x45), true, kTarget, notOurs},
      {"a header and less than an ICMP header", Bytes(27, 0x45), true, kTarget, notOurs},
      {"a header length below 20", Ipv4(kTarget, kOther, Echo(0, 0x1234, 3)), true, kTarget,
       notOurs},
      {"a header length beyond the datagram", Ipv4(kTarget, kOther, Echo(0, 0x1234, 3)), true,
       kTarget, notOurs},
      {"not IPv4", Ipv4(kTarget, kOther, Echo(0, 0x1234, 3)), true, kTarget, notOurs},
      {"a datagram-socket reply shorter than the header", Bytes{0, 0, 0, 0, 0x12, 0x34, 0}, false,
       kTarget, notOurs},
  };
  for (Ipv4Case c : cases) {
    if (c.name == "a header length below 20") {
      c.datagram[0] = 0x44;
    } else if (c.name == "a header length beyond the datagram") {
      c.datagram[0] = 0x4f;
    } else if (c.name == "not IPv4") {
      c.datagram[0] = 0x65;
    }
    EXPECT_EQ(ParseIcmpv4Reply(c.datagram.data(), c.datagram.size(), c.withIpHeader, kProbe,
                               kTarget, c.sender),
              c.expected)
        << c.name;
  }
}

_NetIpv6Addr V6(uint8_t last) {
  _NetIpv6Addr address;
  address.m_address = {0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  return address;
}

Bytes Ipv6Header(const _NetIpv6Addr& src, const _NetIpv6Addr& dst, uint8_t next = 58) {
  Bytes header(40, 0);
  header[0] = 0x60;
  header[6] = next;
  std::copy(src.m_address.begin(), src.m_address.end(), header.begin() + 8);
  std::copy(dst.m_address.begin(), dst.m_address.end(), header.begin() + 24);
  return header;
}

TEST(IcmpEchoReplyTest, ClassifiesIpv6Datagrams) {
  const _NetIpv6Addr target = V6(1);
  const _NetIpv6Addr self = V6(2);
  const _NetIpv6Addr router = V6(9);
  auto quote = [&](const _NetIpv6Addr& to, const EchoProbe& probe, uint8_t next = 58) {
    Bytes quoted = Ipv6Header(self, to, next);
    const Bytes echo = Echo(kIpv6EchoRequest, probe.identifier, probe.sequence, 0);
    quoted.insert(quoted.end(), echo.begin(), echo.end());
    return quoted;
  };
  struct Case {
    std::string name;
    Bytes datagram;
    _NetIpv6Addr sender;
    ReplyClass expected;
  };
  const ReplyClass notOurs{};
  const std::vector<Case> cases = {
      {"reply", Echo(129, 0x1234, 3), target, {ReplyKind::EchoReply, 129}},
      {"another identifier", Echo(129, 0x1200, 3), target, notOurs},
      {"a late sequence number", Echo(129, 0x1234, 4), target, notOurs},
      {"from another host", Echo(129, 0x1234, 3), router, notOurs},
      {"the host's own echo request", Echo(128, 0x1234, 3), target, notOurs},
      {"unreachable quoting our request",
       Error(1, quote(target, kProbe)),
       router,
       {ReplyKind::Error, 1}},
      {"parameter problem quoting our request",
       Error(4, quote(target, kProbe)),
       router,
       {ReplyKind::Error, 4}},
      {"unreachable quoting another request", Error(1, quote(target, {1, 3})), router, notOurs},
      {"unreachable quoting a request elsewhere", Error(1, quote(router, kProbe)), router, notOurs},
      {"unreachable quoting a UDP datagram", Error(1, quote(target, kProbe, 17)), router, notOurs},
      {"unreachable with its own bytes 4 to 7 ours", Echo(1, 0x1234, 3, 40), router, notOurs},
      {"an error cut short", Cut(Error(1, quote(target, kProbe)), 1), router, notOurs},
      {"shorter than an ICMP header", Bytes{129, 0, 0, 0, 0x12, 0x34, 0}, target, notOurs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseIcmpv6Reply(c.datagram.data(), c.datagram.size(), kProbe, target, c.sender),
              c.expected)
        << c.name;
  }
}

TEST(IcmpEchoReplyTest, QueuedErrorsMatchOnlyOurOwnRequest) {
  EXPECT_TRUE(IsOwnEchoRequest(Echo(8, 0x1234, 3).data(), 16, false, kProbe));
  EXPECT_FALSE(IsOwnEchoRequest(Echo(8, 0x1234, 2).data(), 16, false, kProbe));
  EXPECT_FALSE(IsOwnEchoRequest(Echo(128, 0x1234, 3).data(), 16, false, kProbe));
  EXPECT_TRUE(IsOwnEchoRequest(Echo(128, 0x1234, 3).data(), 16, true, kProbe));
  EXPECT_FALSE(IsOwnEchoRequest(Echo(8, 0x1234, 3).data(), 7, false, kProbe));
}

TEST(IcmpEchoReplyTest, MapsErrorTypesToErrorCodes) {
  const std::vector<std::pair<uint8_t, PingTaskErrorCode>> ipv4 = {
      {3, PingTaskErrorCode::DestinationUnreachable},
      {4, PingTaskErrorCode::OtherFailure},
      {5, PingTaskErrorCode::Redirect},
      {8, PingTaskErrorCode::OtherFailure},
      {11, PingTaskErrorCode::TimeExceeded},
      {12, PingTaskErrorCode::ParameterProblem},
      {200, PingTaskErrorCode::OtherFailure}};
  for (const auto& [type, code] : ipv4) {
    EXPECT_EQ(Ipv4ReplyTypeToPingTaskErrorCode(type), code) << int{type};
  }
  const std::vector<std::pair<uint8_t, PingTaskErrorCode>> ipv6 = {
      {1, PingTaskErrorCode::DestinationUnreachable},
      {2, PingTaskErrorCode::OtherFailure},
      {3, PingTaskErrorCode::TimeExceeded},
      {4, PingTaskErrorCode::ParameterProblem},
      {128, PingTaskErrorCode::OtherFailure}};
  for (const auto& [type, code] : ipv6) {
    EXPECT_EQ(Ipv6ReplyTypeToPingTaskErrorCode(type), code) << int{type};
  }
}

TEST(PingStatisticDataTest, SummarisesTheProbes) {
  using D = PingDuration;
  PingStatisticData all;
  all.m_results = {D(12), D(15), D(9), D(14)};
  all.CalculateMetrics();
  EXPECT_EQ(all.m_min, D(9));
  EXPECT_EQ(all.m_max, D(15));
  EXPECT_EQ(all.m_avg, D(12));  // 50 / 4, truncated
  EXPECT_EQ(all.m_packetLoss, 0.0);

  PingStatisticData half;
  half.m_results = {D(10), quelt::unexpected(PingTaskErrorCode::ReplyTimeout), D(13),
                    quelt::unexpected(PingTaskErrorCode::ReplyTimeout)};
  half.CalculateMetrics();
  EXPECT_EQ(half.m_packetLoss, 50.0);
  EXPECT_EQ(half.m_avg, D(11));

  PingStatisticData none;
  none.m_results.assign(4, quelt::unexpected(PingTaskErrorCode::ReplyTimeout));
  none.CalculateMetrics();
  EXPECT_EQ(none.m_packetLoss, 100.0);
  EXPECT_FALSE(none.m_min || none.m_max || none.m_avg);

  PingStatisticData empty;
  empty.CalculateMetrics();
  EXPECT_FALSE(empty.m_packetLoss.has_value());
}

}  // namespace
}  // namespace telemetry::icmp
