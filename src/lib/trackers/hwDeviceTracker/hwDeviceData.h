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
//  - A full form made with an earlier full form that describes the record alike shares that
//    one's values (a refresh reports every device, most of them unchanged) and differs from
//    one made without it only in its own time stamp and entity state.
//  - An object is not changed once made, nor are the values it shares; the tables are built
//    before main and only read.
#pragma once

#include <cstdint>
#include <memory>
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
  // The full form of `device`, with the values of `earlier` when that describes it alike.
  HWDeviceData(const HWDevice& device, const HWDeviceData* earlier);
  explicit HWDeviceData(const quelt::PlatformString& deviceId);

  EventKeyType GetKeyType(unsigned version, PropertiesDescType type) const override;
  EventKey GetKey(unsigned version, PropertiesDescType type) const override;

  // Whether the values are those of the full form of `device`.
  bool Describes(const HWDevice& device) const;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

 private:
  struct Values {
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
  // A property row's reading of one of the values.
  template <auto Field>
  struct ValueGetter;

  static std::shared_ptr<const Values> ValuesOf(const HWDevice& device);
  static PropertyTable BuildQuorvTables();

  std::shared_ptr<const Values> m_values;
};

}  // namespace telemetry
