// What the latency tracker asks of its neighbours: the network forwarder's status and the
// network tracker's adapters.
#include "tracker/trackerRegister.h"
#include "trackers/latencyTracker/latencyTracker.h"
#include "trackers/netTracker/netTracker.h"

namespace telemetry {

namespace {

std::shared_ptr<NetTracker> TheNetTracker() {
  return std::dynamic_pointer_cast<NetTracker>(
      TrackerRegister::GetInstance()->GetTracker("NetTracker"));
}

}  // namespace

std::shared_ptr<NetworkStatusSource> LatencyTracker::AsNetworkStatusSource(
    const std::shared_ptr<Forwarder>& forwarder) {
  return std::dynamic_pointer_cast<NetworkStatusSource>(forwarder);
}

std::optional<NetAdapterBasicInfo> LatencyTracker::FindAdapterByIpv4(const _NetIpv4Addr& address) {
  if (std::shared_ptr<NetTracker> tracker = TheNetTracker()) {
    return tracker->GetNetAdapterBasicInfoByIpv4(address);
  }
  return std::nullopt;
}

std::optional<NetAdapterBasicInfo> LatencyTracker::FindAdapterByIpv6(const _NetIpv6Addr& address) {
  if (std::shared_ptr<NetTracker> tracker = TheNetTracker()) {
    return tracker->GetNetAdapterBasicInfoByIpv6(address);
  }
  return std::nullopt;
}

}  // namespace telemetry
