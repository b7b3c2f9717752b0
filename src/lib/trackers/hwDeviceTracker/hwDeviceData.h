// The data of "device_hardware", the hardware-device tracker's only event: one device of the
// inventory as a snapshot entity keyed by its device id.
//
// Contract:
//  - The full form describes a record: its entity state is the record's active state; its texts,
//    problem and presence are always there; the driver date only when it is known, the problem
//    description and the removal time only when the record has them.
//  - The deletion form carries the device id alone (an empty instance id, no other property) and
//    the entity state Inactive.
//  - Both are stamped with the current time; the key is the device id (a text key) for every
//    version and table. The client API table has one version without properties, the analytics
//    table one version of 14 rows; asking for another version throws std::out_of_range.
//  - An object is not changed once made; the tables are built before main and only read.
#pragma once

#include <cstdint>
#include <optional>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"
#include "trackers/hwDeviceTracker/hwDevice.h"

namespace telemetry {

class HWDeviceData : public EventDataImpl<HWDeviceData> {
 public:
  explicit HWDeviceData(const HWDevice& device);
  explicit HWDeviceData(const quelt::PlatformString& deviceId);

  EventKeyType GetKeyType(unsigned version, PropertiesDescType type) const override;
  EventKey GetKey(unsigned version, PropertiesDescType type) const override;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

 private:
  static PropertyTable BuildQuorvTables();

  quelt::PlatformString m_deviceId;
  quelt::PlatformString m_deviceInstanceId;
  std::optional<quelt::PlatformString> m_busType;
  std::optional<quelt::PlatformString> m_deviceName;
  std::optional<quelt::PlatformString> m_deviceType;
  std::optional<quelt::PlatformString> m_manufacturer;
  std::optional<quelt::PlatformString> m_driverProvider;
  std::optional<quelt::PlatformString> m_driverVersion;
  std::optional<TlmTimePoint> m_driverPublishedDate;
  std::optional<bool> m_hasProblem;
  std::optional<uint32_t> m_problemCode;
  std::optional<quelt::PlatformString> m_problemDesc;
  std::optional<TlmTimePoint> m_lastRemovalTime;
  std::optional<bool> m_isPresent;
};

}  // namespace telemetry
