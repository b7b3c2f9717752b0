// Which local address the system would use to reach a target.
//
// Contract: a datagram socket of the target's family is connected to the target at UDP port
// 29991, which only selects a route (nothing is sent), and its local name is the answer, with
// the trailing field 0. Only the target's address bytes are read. Failures: `Unexpected` when
// no socket can be made (or the target is null), `Disconnected` when no route leads to the
// target, `NotFound` when the local name cannot be read. The socket is closed on every path.
// Stateless; any thread.
#pragma once

#include "base/expected.h"
#include "tlmStatus/tlmStatus.h"
#include "utils/netAddr.h"

namespace telemetry {

quelt::expected<_NetIpv4Addr, TlmStatus> GetSourceAddressFromTarget(const _NetIpv4Addr* target);
quelt::expected<_NetIpv6Addr, TlmStatus> GetSourceAddressFromTarget(const _NetIpv6Addr* target);

}  // namespace telemetry
