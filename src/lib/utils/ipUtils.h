// Address text to address values, and the IPv6 reachability probe.
//
// Contract:
//  - The conversions parse with inet_pton for the asked family only: IPv4 text is not an IPv6
//    address, nor the reverse, and a zone suffix ("%en0") is not part of an address.
//    `ConvertStringToIpAddr` reports 16 InvalidParam for a version other than 1 or 2,
//    1 Unexpected when the text does not convert to UTF-8 and 15 InvalidFormat when it is not an
//    address of that family; the IPv4 and IPv6 forms report every failure as 1 Unexpected and
//    leave the prefix length and the scope identifier 0.
//  - `IsIpv6InterfaceSupport` resolves a host name for IPv6 addresses only (getaddrinfo) and
//    answers whether it found one. The host is the setting "Network/Ipv6ProbeHost"; its default
//    is empty, and an empty host answers false without resolving anything. Resolving may wait
//    for the system's resolver (its own time-outs bound the wait): call it off the main run
//    loop and off latency-sensitive queues.
//  - No shared state: any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/expected.h"
#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "tlmStatus/tlmStatus.h"
#include "utils/netAddr.h"

namespace telemetry {

enum class NetIpVersion : uint32_t {
  Ipv4 = 1,
  Ipv6 = 2,
};

quelt::expected<_NetIpAddr, TlmStatus> ConvertStringToIpAddr(const quelt::PlatformString& text,
                                                             NetIpVersion version);
quelt::expected<_NetIpv4Addr, TlmStatus> ConvertStringToIpv4Addr(const quelt::PlatformString& text);
quelt::expected<_NetIpv6Addr, TlmStatus> ConvertStringToIpv6Addr(const quelt::PlatformString& text);

namespace ipUtils {
// A host name that has only IPv6 addresses; empty switches the probe off.
inline constexpr quelt::config::options::DeclareOption<const char*> Ipv6ProbeHost{
    "Network/Ipv6ProbeHost", ""};
}  // namespace ipUtils

// True when `host` resolves to at least one IPv6 address. Empty text gives false.
bool IsIpv6InterfaceSupport(const quelt::PlatformString& host);
// The same for the host named by "Network/Ipv6ProbeHost" in `settings` (none: false).
bool IsIpv6InterfaceSupport(const std::shared_ptr<quelt::config::Storage>& settings);

}  // namespace telemetry
