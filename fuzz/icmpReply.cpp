// One received ICMP datagram as a ping task classifies it for its current probe: the first
// byte picks the family and whether an IPv4 header leads (and whether the sender is the
// target), the next four are the probe's identifier and sequence number, the rest is the
// datagram. Nothing is read past it, and a datagram counted as the probe's carries the probe.
#include <cstring>
#include <vector>

#include "fuzzSupport.h"
#include "pingLib/icmpEcho.h"

namespace {

using telemetry::_NetIpv4Addr;
using telemetry::_NetIpv6Addr;
namespace icmp = telemetry::icmp;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) {
    return 0;
  }
  const uint8_t mode = data[0];
  const icmp::EchoProbe probe{static_cast<uint16_t>((data[1] << 8) | data[2]),
                              static_cast<uint16_t>((data[3] << 8) | data[4])};
  // A copy of exactly the datagram's bytes, so that any read past them is caught.
  std::vector<uint8_t> datagram(data + 5, data + size);
  const uint8_t* bytes = datagram.empty() ? nullptr : datagram.data();
  const bool fromTarget = (mode & 4) != 0;
  icmp::ReplyClass reply;
  if ((mode & 1) == 0) {
    const _NetIpv4Addr target{{192, 168, 7, 1}, 0};
    const _NetIpv4Addr sender = fromTarget ? target : _NetIpv4Addr{{10, 0, 0, 1}, 0};
    const bool withHeader = (mode & 2) != 0;
    reply = icmp::ParseIcmpv4Reply(bytes, datagram.size(), withHeader, probe, target, sender);
    if (reply.kind == icmp::ReplyKind::EchoReply) {
      FUZZ_CHECK(fromTarget);
      FUZZ_CHECK(reply.type == icmp::kIpv4EchoReply);
    }
    if (reply.kind == icmp::ReplyKind::Error) {
      FUZZ_CHECK(reply.type == 3 || reply.type == 4 || reply.type == 5 || reply.type == 11 ||
                 reply.type == 12);
    }
  } else {
    _NetIpv6Addr target;
    target.m_address = {0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    _NetIpv6Addr sender = target;
    if (!fromTarget) {
      sender.m_address[15] = 9;
    }
    reply = icmp::ParseIcmpv6Reply(bytes, datagram.size(), probe, target, sender);
    if (reply.kind == icmp::ReplyKind::EchoReply) {
      FUZZ_CHECK(fromTarget);
      FUZZ_CHECK(datagram.size() >= icmp::kEchoHeaderSize);
      FUZZ_CHECK(((datagram[4] << 8) | datagram[5]) == probe.identifier);
      FUZZ_CHECK(((datagram[6] << 8) | datagram[7]) == probe.sequence);
    }
    if (reply.kind == icmp::ReplyKind::Error) {
      FUZZ_CHECK(reply.type >= 1 && reply.type <= 4);
      FUZZ_CHECK(datagram.size() >= 56);
    }
  }
  return 0;
}
