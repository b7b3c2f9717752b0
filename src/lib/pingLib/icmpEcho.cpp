#include "pingLib/icmpEcho.h"

#include <cstring>

namespace telemetry::icmp {

namespace {

constexpr uint8_t kIpv4ProtocolIcmp = 1;
constexpr uint8_t kIpv6NextHeaderIcmp = 58;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;

uint16_t ReadBe16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

bool MatchesProbe(const uint8_t* echo, const EchoProbe& probe) {
  return ReadBe16(echo + 4) == probe.identifier && ReadBe16(echo + 6) == probe.sequence;
}

// The IPv4 header length that `header` states, or 0 when it is not a usable IPv4 header of
// `length` bytes followed by at least an ICMP header.
size_t Ipv4HeaderLength(const uint8_t* header, size_t length) {
  if (length < kIpv4MinHeader || (header[0] >> 4) != 4) {
    return 0;
  }
  const size_t headerLength = static_cast<size_t>(header[0] & 0x0f) * 4;
  if (headerLength < kIpv4MinHeader || length < headerLength + kEchoHeaderSize) {
    return 0;
  }
  return headerLength;
}

bool IsIpv4Error(uint8_t type) {
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

bool IsIpv6Error(uint8_t type) {
  return type >= 1 && type <= 4;
}

}  // namespace

uint16_t Checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) {
    uint16_t word;
    std::memcpy(&word, data + i, sizeof word);
    sum += word;
  }
  if (i < length) {
    sum += data[i];
  }
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> BuildIcmpEchoRequest(bool ipv6, const EchoProbe& probe,
                                          const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> message(kEchoHeaderSize + payload.size(), 0);
  message[0] = ipv6 ? kIpv6EchoRequest : kIpv4EchoRequest;
  message[4] = static_cast<uint8_t>(probe.identifier >> 8);
  message[5] = static_cast<uint8_t>(probe.identifier);
  message[6] = static_cast<uint8_t>(probe.sequence >> 8);
  message[7] = static_cast<uint8_t>(probe.sequence);
  if (!payload.empty()) {
    std::memcpy(message.data() + kEchoHeaderSize, payload.data(), payload.size());
  }
  const uint16_t sum = Checksum(message.data(), message.size());
  std::memcpy(message.data() + 2, &sum, sizeof sum);
  return message;
}

ReplyClass ParseIcmpv4Reply(const uint8_t* data, size_t length, bool withIpHeader,
                            const EchoProbe& probe, const _NetIpv4Addr& target,
                            const _NetIpv4Addr& sender) {
  const ReplyClass notOurs{};
  if (data == nullptr) {
    return notOurs;
  }
  size_t offset = 0;
  if (withIpHeader) {
    offset = Ipv4HeaderLength(data, length);
    if (offset == 0) {
      return notOurs;
    }
  } else if (length < kEchoHeaderSize) {
    return notOurs;
  }
  const uint8_t* message = data + offset;
  const size_t messageLength = length - offset;
  const uint8_t type = message[0];
  if (type == kIpv4EchoReply) {
    if (sender.m_address != target.m_address || !MatchesProbe(message, probe)) {
      return notOurs;
    }
    return {ReplyKind::EchoReply, type};
  }
  if (!IsIpv4Error(type)) {
    return notOurs;
  }
  // The error quotes the IPv4 header of our request and at least its first 8 bytes.
  const uint8_t* quoted = message + kEchoHeaderSize;
  const size_t quotedLength = messageLength - kEchoHeaderSize;
  const size_t quotedHeader = Ipv4HeaderLength(quoted, quotedLength);
  if (quotedHeader == 0 || quoted[9] != kIpv4ProtocolIcmp ||
      std::memcmp(quoted + 16, target.m_address.data(), 4) != 0) {
    return notOurs;
  }
  const uint8_t* echo = quoted + quotedHeader;
  if (echo[0] != kIpv4EchoRequest || !MatchesProbe(echo, probe)) {
    return notOurs;
  }
  return {ReplyKind::Error, type};
}

ReplyClass ParseIcmpv6Reply(const uint8_t* data, size_t length, const EchoProbe& probe,
                            const _NetIpv6Addr& target, const _NetIpv6Addr& sender) {
  const ReplyClass notOurs{};
  if (data == nullptr || length < kEchoHeaderSize) {
    return notOurs;
  }
  const uint8_t type = data[0];
  if (type == kIpv6EchoReply) {
    if (sender.m_address != target.m_address || !MatchesProbe(data, probe)) {
      return notOurs;
    }
    return {ReplyKind::EchoReply, type};
  }
  if (!IsIpv6Error(type)) {
    return notOurs;
  }
  // The quoted IPv6 header of our request (without extension headers: we send none), then
  // the echo header.
  if (length < kEchoHeaderSize + kIpv6Header + kEchoHeaderSize) {
    return notOurs;
  }
  const uint8_t* quoted = data + kEchoHeaderSize;
  if ((quoted[0] >> 4) != 6 || quoted[6] != kIpv6NextHeaderIcmp ||
      std::memcmp(quoted + 24, target.m_address.data(), 16) != 0) {
    return notOurs;
  }
  const uint8_t* echo = quoted + kIpv6Header;
  if (echo[0] != kIpv6EchoRequest || !MatchesProbe(echo, probe)) {
    return notOurs;
  }
  return {ReplyKind::Error, type};
}

bool IsOwnEchoRequest(const uint8_t* data, size_t length, bool ipv6, const EchoProbe& probe) {
  if (data == nullptr || length < kEchoHeaderSize) {
    return false;
  }
  return data[0] == (ipv6 ? kIpv6EchoRequest : kIpv4EchoRequest) && MatchesProbe(data, probe);
}

PingTaskErrorCode Ipv4ReplyTypeToPingTaskErrorCode(uint8_t type) {
  switch (type) {
    case 3:
      return PingTaskErrorCode::DestinationUnreachable;
    case 5:
      return PingTaskErrorCode::Redirect;
    case 11:
      return PingTaskErrorCode::TimeExceeded;
    case 12:
      return PingTaskErrorCode::ParameterProblem;
    default:
      return PingTaskErrorCode::OtherFailure;
  }
}

PingTaskErrorCode Ipv6ReplyTypeToPingTaskErrorCode(uint8_t type) {
  switch (type) {
    case 1:
      return PingTaskErrorCode::DestinationUnreachable;
    case 3:
      return PingTaskErrorCode::TimeExceeded;
    case 4:
      return PingTaskErrorCode::ParameterProblem;
    default:
      return PingTaskErrorCode::OtherFailure;
  }
}

}  // namespace telemetry::icmp
