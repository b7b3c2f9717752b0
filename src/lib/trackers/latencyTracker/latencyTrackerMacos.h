// The macOS latency tracker: the default gateways of the network state that the system
// publishes in the dynamic store ("State:/Network/Global/IPv4" and "IPv6", their "Router" and,
// for IPv6, "PrimaryInterface").
//
// Contract: each lookup copies the key's value afresh and releases it on every path; every
// failure is 1 Unexpected. An IPv6 router is scoped to the primary interface (its index), so a
// link-local router is reachable. The store handle is made once and released with the tracker;
// the lookups only read it and may run on any thread.
#pragma once

#include <SystemConfiguration/SystemConfiguration.h>

#include "macos/utils/cfRef.h"
#include "trackers/latencyTracker/latencyTracker.h"

namespace telemetry::macos {

class LatencyTrackerMacos : public LatencyTracker {
 public:
  LatencyTrackerMacos(const quelt::PlatformString& name,
                      std::shared_ptr<quelt::config::Storage> settings,
                      std::shared_ptr<quelt::config::Storage> localStorage,
                      std::shared_ptr<quelt::log::LoggerGroup> loggers);
  ~LatencyTrackerMacos() override;

  quelt::expected<_NetIpv4Addr, TlmStatus> GetDefaultGatewayIpv4() const override;
  quelt::expected<_NetIpv6Addr, TlmStatus> GetDefaultGatewayIpv6() const override;

 private:
  CFRef<SCDynamicStoreRef> m_dynamicStore;
};

}  // namespace telemetry::macos
