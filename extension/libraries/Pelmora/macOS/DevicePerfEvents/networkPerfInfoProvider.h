// The network figures of the device-performance record: the input and output error counters
// of every interface that is up, running and not the loopback, counted since it came up, with
// its name and link-layer address.
//
// Contract:
//  1. One entry per interface, from its link-layer entry of the interface list; entries of
//     other address families are not looked at.
//  2. None with "Error: Could not fetch Network perf info. getifaddrs() failed." when the list
//     cannot be had or is empty, with "Error: Could not fetch Network perf info." when no
//     interface qualifies. An interface without an address of its own is "00:00:00:00:00:00".
//  3. No state; called on the aggregator's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Common/systemQueries.h"

namespace Pelmora {

struct NetworkPerfInfo {
  std::string interfaceName;
  std::string macAddress;
  uint32_t inErrors = 0;
  uint32_t outErrors = 0;

  bool operator==(const NetworkPerfInfo&) const = default;
};

class INetworkPerfInfoProvider {
 public:
  virtual ~INetworkPerfInfoProvider() = default;
  virtual std::optional<std::vector<NetworkPerfInfo>> tryGetNetwork() = 0;
};

class NetworkPerfInfoProvider : public INetworkPerfInfoProvider {
 public:
  using Listing = std::function<std::optional<std::vector<system::LinkEntry>>()>;

  // Reads the system's interface list (system::linkEntries).
  NetworkPerfInfoProvider();
  explicit NetworkPerfInfoProvider(Listing listing);

  std::optional<std::vector<NetworkPerfInfo>> tryGetNetwork() override;

 private:
  Listing m_listing;
};

}  // namespace Pelmora
