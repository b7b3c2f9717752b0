// What the latency tracker asks of its neighbours: the network forwarder's status and the
// network tracker's adapters.
#include "trackers/latencyTracker/latencyTracker.h"

namespace telemetry {

std::shared_ptr<NetworkStatusSource> LatencyTracker::AsNetworkStatusSource(
    const std::shared_ptr<Forwarder>& forwarder) {
  return std::dynamic_pointer_cast<NetworkStatusSource>(forwarder);
}

std::optional<LatencyAdapterFacts> LatencyTracker::FindAdapterByIpv4(const _NetIpv4Addr&) {
  return std::nullopt;
}

std::optional<LatencyAdapterFacts> LatencyTracker::FindAdapterByIpv6(const _NetIpv6Addr&) {
  return std::nullopt;
}

}  // namespace telemetry
