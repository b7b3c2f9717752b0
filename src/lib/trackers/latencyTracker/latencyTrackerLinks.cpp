// What the latency tracker asks of its neighbours: the network forwarder's status and the
// network tracker's adapters.
#include <utility>

#include "networkForwarder/networkForwarder.h"
#include "tracker/trackerRegister.h"
#include "trackers/latencyTracker/latencyTracker.h"
#include "trackers/netTracker/netTracker.h"

namespace telemetry {

namespace {

// Asks the register on every call and keeps no pointer. The result is null when the cast finds no
// NetTracker, so callers test it before use.
std::shared_ptr<NetTracker> TheNetTracker() {
  return std::dynamic_pointer_cast<NetTracker>(
      TrackerRegister::GetInstance()->GetTracker("NetTracker"));
}

// The network forwarder's status, as the tracker asks for it.
class ForwarderStatus final : public NetworkStatusSource {
 public:
  explicit ForwarderStatus(std::shared_ptr<NetworkForwarder> forwarder)
      : m_forwarder(std::move(forwarder)) {}

  quelt::SignalConnection SubscribeNetworkStatus(std::function<void(bool)> handler) override {
    // Forwards to the wrapped forwarder, which keeps the connection; the wrapper has no state of
    // its own. A connection made through one wrapper can therefore be ended through another around
    // the same forwarder.
    return m_forwarder->SubscribeNetworkStatus(std::move(handler));
  }
  void UnSubscribeNetworkStatus(quelt::SignalConnection& connection) override {
    (void)m_forwarder->UnSubscribeNetworkStatus(connection);
  }
  bool IsNetworkConnected() override { return m_forwarder->IsNetworkConnected(); }

 private:
  // Shared ownership keeps the forwarder alive as long as the wrapper.
  const std::shared_ptr<NetworkForwarder> m_forwarder;
};

}  // namespace

std::shared_ptr<NetworkStatusSource> LatencyTracker::AsNetworkStatusSource(
    const std::shared_ptr<Forwarder>& forwarder) {
  // A NetworkForwarder is wrapped, in a new object on each call, so compare forwarders and not the
  // returned pointers. Another forwarder that implements the interface itself is used directly,
  // and the rest give null.
  if (auto network = std::dynamic_pointer_cast<NetworkForwarder>(forwarder)) {
    return std::make_shared<ForwarderStatus>(std::move(network));
  }
  return std::dynamic_pointer_cast<NetworkStatusSource>(forwarder);
}

std::optional<NetAdapterBasicInfo> LatencyTracker::FindAdapterByIpv4(const _NetIpv4Addr& address) {
  if (std::shared_ptr<NetTracker> tracker = TheNetTracker()) {
    return tracker->GetNetAdapterBasicInfoByIpv4(address);
  }
  // Without a network tracker the adapter is simply unknown, which is not an error.
  return std::nullopt;
}

std::optional<NetAdapterBasicInfo> LatencyTracker::FindAdapterByIpv6(const _NetIpv6Addr& address) {
  if (std::shared_ptr<NetTracker> tracker = TheNetTracker()) {
    return tracker->GetNetAdapterBasicInfoByIpv6(address);
  }
  return std::nullopt;
}

}  // namespace telemetry
