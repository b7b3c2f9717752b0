/*
 * Turns the registry's battery entries into capacities and charge rates. Each call searches the
 * registry, reads the clock and compares each usable entry with what the map holds for its serial
 * number, then stores the new sample there for the next call. The rates therefore depend on how
 * often and in what order the calls come.
 */
#include "DevicePerfEvents/batteryPerfInfoProvider.h"

#include "Common/Logger.h"
#include "DevicePerfEvents/registryEntries.h"
#include "DevicePerfEvents/rounding.h"

namespace Pelmora {

BatteryPerfInfoProvider::BatteryPerfInfoProvider(std::shared_ptr<IIORegistrySearching> ioRegistry,
                                                 Clock clock)
    : m_ioRegistry(std::move(ioRegistry)), m_clock(std::move(clock)) {}

std::optional<std::vector<BatteryPerfInfo>> BatteryPerfInfoProvider::tryGetPerfInfo() {
  const std::optional<std::vector<PropertyDictionary>> entries =
      registry::searchProperties(*m_ioRegistry, batteryKey);
  if (!entries) {
    Logger::logError("Error: Could not fetch Battery perf info.");
    return std::nullopt;
  }
  // Read once, so all batteries of a sample share the same time; a failed search has already
  // returned and leaves the map as it was.
  const auto now = m_clock();
  std::vector<BatteryPerfInfo> batteries;
  for (const PropertyDictionary& entry : *entries) {
    std::optional<std::string> serial =
        registry::text(entry.get(), IORegistry::text(IORegistry::entry::serial));
    if (!serial) {
      serial = registry::text(entry.get(), IORegistry::text(IORegistry::entry::batterySerialNumber));
    }
    const std::optional<int64_t> capacity =
        registry::integer(entry.get(), IORegistry::text(IORegistry::entry::appleRawCurrentCapacity));
    if (!serial || !capacity) {
      continue;
    }
    BatteryPerfInfo battery;
    battery.serialNumber = *serial;
    battery.capacityRemaining = *capacity;
    // An unchanged capacity skips the arithmetic and leaves both rates at 0.
    if (const auto previous = m_batteryMap.find(*serial);
        previous != m_batteryMap.end() && previous->second.info.capacityRemaining != *capacity) {
      const double elapsed =
          std::chrono::duration<double>(now - previous->second.time).count();
      const double change =
          static_cast<double>(*capacity) - static_cast<double>(previous->second.info.capacityRemaining);
      // Guards the division against a repeated or earlier clock reading.
      if (elapsed > 0) {
        if (change < 0) {
          battery.dischargeRate = roundToTwoDecimals(-change / elapsed);
        } else {
          battery.chargeRate = roundToTwoDecimals(change / elapsed);
        }
      }
    }
    // Stored only after the comparison, which needs the old entry, and before the move below
    // empties the battery.
    m_batteryMap[*serial] = Seen{battery, now};
    batteries.push_back(std::move(battery));
  }
  return batteries;
}

}  // namespace Pelmora
