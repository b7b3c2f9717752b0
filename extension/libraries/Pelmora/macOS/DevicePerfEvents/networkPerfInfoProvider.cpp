#include "DevicePerfEvents/networkPerfInfoProvider.h"

#include "Common/Logger.h"

namespace Pelmora {

NetworkPerfInfoProvider::NetworkPerfInfoProvider() : m_listing(system::linkEntries) {}

NetworkPerfInfoProvider::NetworkPerfInfoProvider(Listing listing)
    : m_listing(std::move(listing)) {}

std::optional<std::vector<NetworkPerfInfo>> NetworkPerfInfoProvider::tryGetNetwork() {
  const std::optional<std::vector<system::LinkEntry>> entries = m_listing();
  if (!entries) {
    Logger::logError("Error: Could not fetch Network perf info. %s.", "getifaddrs() failed");
    return std::nullopt;
  }
  std::vector<NetworkPerfInfo> interfaces;
  for (const system::LinkEntry& entry : *entries) {
    if (!entry.hasStatistics || entry.name.empty() || !entry.up || !entry.running ||
        entry.loopback) {
      continue;
    }
    interfaces.push_back(NetworkPerfInfo{
        entry.name, entry.address.empty() ? "00:00:00:00:00:00" : entry.address,
        entry.inErrors, entry.outErrors});
  }
  if (interfaces.empty()) {
    Logger::logError("Error: Could not fetch Network perf info.");
    return std::nullopt;
  }
  return interfaces;
}

}  // namespace Pelmora
