// One hardware device of the inventory, and its object in the cache file
// "hardware-devices.json".
//
// Contract:
//  1. A new record has empty texts, an unknown driver date, no problem, no removal time, is
//     present and Active (see deviceEntity/deviceEntity.h for the identity fields).
//  2. ToJson writes the keys "deviceId", "deviceInstanceId", "busType", "deviceName",
//     "deviceType", "manufacturer", "driverProvider", "driverVersion", "hasProblem",
//     "problemCode" and "isPresent" always, "driverPublishedDate" only when the date is known,
//     "problemDesc" and "lastRemovalTime" only when present; times as whole seconds since
//     1970-01-01 00:00:00 UTC, the fraction dropped. The active state is not written: the list
//     that holds a record says it.
//  3. FromJson fills the record in place from an object whose "deviceId" is a string, and
//     refuses (Unexpected, the record untouched) anything else. A key of the wrong JSON type is
//     ignored, as is a time whose seconds do not fit a time point and a "problemCode" that is
//     negative or beyond 32 bits; a missing key leaves its field as it was; keys it does not
//     name are ignored. It never throws and never touches the active state.
//  4. A record is guarded by whoever shares it (the tracker's mutex).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "deviceEntity/deviceEntity.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventTypes.h"

namespace telemetry {

class HWDeviceData;

class HWDevice : public virtual DeviceEntity {
 public:
  HWDevice() = default;
  HWDevice(const HWDevice&) = default;
  HWDevice& operator=(const HWDevice&) = default;
  virtual ~HWDevice() = default;

  nlohmann::json ToJson() const;
  TlmStatus FromJson(const nlohmann::json& value);

  // Inactive for a record that the tracker deleted.
  EntityActiveState m_activeState = EntityActiveState::Active;
  // The full form of "device_hardware" last raised for the record, whose values the next raise
  // shares while they still describe it (set by the tracker under its mutex).
  mutable std::shared_ptr<const HWDeviceData> m_lastRaised;
};

}  // namespace telemetry
