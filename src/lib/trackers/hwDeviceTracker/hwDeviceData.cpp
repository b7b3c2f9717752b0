#include "trackers/hwDeviceTracker/hwDeviceData.h"

namespace telemetry {

HWDeviceData::HWDeviceData(const HWDevice& device)
    : m_deviceId(device.m_deviceId),
      m_deviceInstanceId(device.m_deviceInstanceId),
      m_busType(device.m_busType),
      m_deviceName(device.m_deviceName),
      m_deviceType(device.m_deviceType),
      m_manufacturer(device.m_manufacturer),
      m_driverProvider(device.m_driverProvider),
      m_driverVersion(device.m_driverVersion),
      m_hasProblem(device.m_hasProblem),
      m_problemCode(device.m_problemCode),
      m_problemDesc(device.m_problemDesc),
      m_lastRemovalTime(device.m_lastRemovalTime),
      m_isPresent(device.m_isPresent) {
  // An unknown date is left out, as the cache file leaves it out, rather than sent as the
  // earliest time there is.
  if (device.m_driverPublishedDate != DeviceEntity::kUnknownTime) {
    m_driverPublishedDate = device.m_driverPublishedDate;
  }
  SetEntityState(device.m_activeState);
}

HWDeviceData::HWDeviceData(const quelt::PlatformString& deviceId) : m_deviceId(deviceId) {
  SetEntityState(EntityActiveState::Inactive);
}

EventKeyType HWDeviceData::GetKeyType(unsigned, PropertiesDescType) const {
  return EventKeyType::Text;
}

EventKey HWDeviceData::GetKey(unsigned, PropertiesDescType) const {
  return EventKey(m_deviceId);
}

PropertyTable HWDeviceData::BuildQuorvTables() {
  // Type codes: 10 text, 11 unsigned 32-bit, 15 bool, 16 a time point.
  return PropertyVersions(
      1, {
             Property<&HWDeviceData::m_deviceId>("hardware_id").Quorv(10, true),
             Property<&HWDeviceData::m_deviceInstanceId>("platform_device_id").Quorv(10),
             Property<&HWDeviceData::m_busType>("bus_type").Quorv(10),
             Property<&HWDeviceData::m_deviceName>("hardware_name").Quorv(10),
             Property<&HWDeviceData::m_deviceType>("hardware_type").Quorv(10),
             Property<&HWDeviceData::m_manufacturer>("hardware_manufacturer").Quorv(10),
             Property<&HWDeviceData::m_driverProvider>("driver_provider").Quorv(10),
             Property<&HWDeviceData::m_driverVersion>("driver_version").Quorv(10),
             Property<&HWDeviceData::m_driverPublishedDate>("driver_published_date").Quorv(16),
             Property<&HWDeviceData::m_hasProblem>("has_problem").Quorv(15),
             Property<&HWDeviceData::m_problemCode>("problem_code").Quorv(11),
             Property<&HWDeviceData::m_problemDesc>("problem_description").Quorv(10),
             Property<&HWDeviceData::m_lastRemovalTime>("last_removal_time").Quorv(16),
             Property<&HWDeviceData::m_isPresent>("is_present").Quorv(15),
         });
}

const PropertyTable HWDeviceData::s_apiPropertyDescs = PropertyTable{PropertyList{}};
const PropertyTable HWDeviceData::s_quorvPropertyDescs = HWDeviceData::BuildQuorvTables();

}  // namespace telemetry
