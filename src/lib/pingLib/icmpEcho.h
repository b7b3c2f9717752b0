// ICMP echo messages: building a request and deciding what a received datagram means for one
// probe.
//
// Contract:
//  - `BuildIcmpEchoRequest` writes the 8-byte echo header (type 8 for IPv4, 128 for IPv6, code
//    0, identifier and sequence number in network byte order) followed by the payload, with the
//    Internet checksum (RFC 1071) over the whole message. The kernel recomputes the ICMPv6
//    checksum (it covers a pseudo-header), so the same sum is written for both families.
//  - `ParseIcmpv4Reply` and `ParseIcmpv6Reply` classify one received datagram for the probe
//    `probe` (identifier and sequence number) sent to `target`; `sender` is the datagram's
//    source address. Nothing is read outside `length` bytes, and every malformed or short
//    datagram is `NotOurs`. A datagram is the probe's:
//      * echo reply (IPv4 type 0, IPv6 type 129) from the target itself with the probe's
//        identifier and sequence number;
//      * ICMP error (IPv4 types 3, 4, 5, 11, 12; IPv6 types 1 to 4) from anyone, when the
//        message it quotes is an echo request to the target with the probe's identifier and
//        sequence number.
//    Everything else, echo requests (the host's own, which a raw socket also receives) and
//    informational messages included, is not the probe's.
//  - IPv4 datagrams of a raw socket begin with the IPv4 header, whose length is taken from the
//    header itself; those of a datagram ICMP socket begin with the ICMP message. ICMPv6
//    sockets deliver no IPv6 header.
//  - `Ipv4ReplyTypeToPingTaskErrorCode` and `Ipv6ReplyTypeToPingTaskErrorCode` map the type of
//    a message that is not an echo reply to its error code.
//  - Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pingLib/pingTypes.h"
#include "utils/netAddr.h"

namespace telemetry::icmp {

inline constexpr uint8_t kIpv4EchoReply = 0;
inline constexpr uint8_t kIpv4EchoRequest = 8;
inline constexpr uint8_t kIpv6EchoRequest = 128;
inline constexpr uint8_t kIpv6EchoReply = 129;
inline constexpr size_t kEchoHeaderSize = 8;

struct EchoProbe {
  uint16_t identifier = 0;
  uint16_t sequence = 0;
};

enum class ReplyKind {
  NotOurs,
  EchoReply,
  Error,  // an ICMP error about the probe; `type` says which
};

struct ReplyClass {
  ReplyKind kind = ReplyKind::NotOurs;
  uint8_t type = 0;

  friend bool operator==(const ReplyClass&, const ReplyClass&) = default;
};

// The Internet checksum of `length` bytes as they lie in memory.
uint16_t Checksum(const uint8_t* data, size_t length);

std::vector<uint8_t> BuildIcmpEchoRequest(bool ipv6, const EchoProbe& probe,
                                          const std::vector<uint8_t>& payload);

ReplyClass ParseIcmpv4Reply(const uint8_t* data, size_t length, bool withIpHeader,
                            const EchoProbe& probe, const _NetIpv4Addr& target,
                            const _NetIpv4Addr& sender);
ReplyClass ParseIcmpv6Reply(const uint8_t* data, size_t length, const EchoProbe& probe,
                            const _NetIpv6Addr& target, const _NetIpv6Addr& sender);

// True when an echo request that the kernel hands back with an error (the error queue of a
// datagram ICMP socket) is the probe's own request.
bool IsOwnEchoRequest(const uint8_t* data, size_t length, bool ipv6, const EchoProbe& probe);

PingTaskErrorCode Ipv4ReplyTypeToPingTaskErrorCode(uint8_t type);
PingTaskErrorCode Ipv6ReplyTypeToPingTaskErrorCode(uint8_t type);

}  // namespace telemetry::icmp
