// The batteries of the device-performance record: each battery's serial number, its remaining
// capacity and how fast that capacity rose or fell since the battery was last seen, from the
// registry's "AppleSmartBattery" services.
//
// Contract:
//  1. A battery needs a serial number ("Serial", else "BatterySerialNumber", as text) and an
//     integer "AppleRawCurrentCapacity"; others are left out without a message.
//  2. Each battery keeps the capacity and time of the last sample that saw it. Its rates compare
//     with that sample over the time since it: capacity lost (or gained) per second, rounded to
//     two decimals, the other rate 0. Both are 0 for a battery seen for the first time, for an
//     unchanged capacity, and when no time has passed (or the clock went back).
//  3. A failed search gives none with "Error: Could not fetch Battery perf info." and changes
//     nothing; a device without a battery gives an empty list.
//  4. Called on the aggregator's queue only: no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/ioRegistry.h"

namespace Pelmora {

struct BatteryPerfInfo {
  std::string serialNumber;
  int64_t capacityRemaining = 0;
  double chargeRate = 0;
  double dischargeRate = 0;

  bool operator==(const BatteryPerfInfo&) const = default;
};

class IBatteryPerfInfoProvider {
 public:
  virtual ~IBatteryPerfInfoProvider() = default;
  virtual std::optional<std::vector<BatteryPerfInfo>> tryGetPerfInfo() = 0;
};

class BatteryPerfInfoProvider : public IBatteryPerfInfoProvider {
 public:
  static constexpr const char* batteryKey = "AppleSmartBattery";
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit BatteryPerfInfoProvider(std::shared_ptr<IIORegistrySearching> ioRegistry,
                                   Clock clock = std::chrono::system_clock::now);

  std::optional<std::vector<BatteryPerfInfo>> tryGetPerfInfo() override;

 private:
  struct Seen {
    BatteryPerfInfo info;
    std::chrono::system_clock::time_point time;
  };

  std::shared_ptr<IIORegistrySearching> m_ioRegistry;
  Clock m_clock;
  std::map<std::string, Seen> m_batteryMap;
};

}  // namespace Pelmora
