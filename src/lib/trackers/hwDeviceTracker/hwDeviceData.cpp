#include "trackers/hwDeviceTracker/hwDeviceData.h"

#include <optional>

namespace telemetry {

namespace {

// An unknown date is left out, as the cache file leaves it out, rather than sent as the earliest
// time there is.
std::optional<TlmTimePoint> KnownDate(TlmTimePoint date) {
  if (date == DeviceEntity::kUnknownTime) {
    return std::nullopt;
  }
  return date;
}

}  // namespace

template <auto Field>
struct HWDeviceData::ValueGetter {
  using Value = typename MemberPointerTraits<decltype(Field)>::Value;

  static const Value& Get(const EventData& data) {
    return (*static_cast<const HWDeviceData&>(data).m_values).*Field;
  }
};

std::shared_ptr<const HWDeviceData::Values> HWDeviceData::ValuesOf(const HWDevice& device) {
  return std::make_shared<const Values>(Values{
      device.m_deviceId,
      device.m_deviceInstanceId,
      device.m_busType,
      device.m_deviceName,
      device.m_deviceType,
      device.m_manufacturer,
      device.m_driverProvider,
      device.m_driverVersion,
      KnownDate(device.m_driverPublishedDate),
      device.m_hasProblem,
      device.m_problemCode,
      device.m_problemDesc,
      device.m_lastRemovalTime,
      device.m_isPresent,
  });
}

HWDeviceData::HWDeviceData(const HWDevice& device) : HWDeviceData(device, nullptr) {}

HWDeviceData::HWDeviceData(const HWDevice& device, const HWDeviceData* earlier)
    : m_values(earlier != nullptr && earlier->Describes(device) ? earlier->m_values
                                                                : ValuesOf(device)) {
  SetEntityState(device.m_activeState);
}

HWDeviceData::HWDeviceData(const quelt::PlatformString& deviceId)
    : m_values(std::make_shared<const Values>(
          Values{deviceId, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}})) {
  SetEntityState(EntityActiveState::Inactive);
}

bool HWDeviceData::Describes(const HWDevice& device) const {
  const Values& v = *m_values;
  return v.m_deviceId == device.m_deviceId && v.m_deviceInstanceId == device.m_deviceInstanceId &&
         v.m_busType == device.m_busType && v.m_deviceName == device.m_deviceName &&
         v.m_deviceType == device.m_deviceType && v.m_manufacturer == device.m_manufacturer &&
         v.m_driverProvider == device.m_driverProvider &&
         v.m_driverVersion == device.m_driverVersion &&
         v.m_driverPublishedDate == KnownDate(device.m_driverPublishedDate) &&
         v.m_hasProblem == device.m_hasProblem && v.m_problemCode == device.m_problemCode &&
         v.m_problemDesc == device.m_problemDesc &&
         v.m_lastRemovalTime == device.m_lastRemovalTime && v.m_isPresent == device.m_isPresent;
}

EventKeyType HWDeviceData::GetKeyType(unsigned, PropertiesDescType) const {
  return EventKeyType::Text;
}

EventKey HWDeviceData::GetKey(unsigned, PropertiesDescType) const {
  return EventKey(m_values->m_deviceId);
}

PropertyTable HWDeviceData::BuildQuorvTables() {
  // Type codes: 10 text, 11 unsigned 32-bit, 15 bool, 16 a time point.
  return PropertyVersions(
      1,
      {
          GetterProperty<ValueGetter<&Values::m_deviceId>>("hardware_id").Quorv(10, true),
          GetterProperty<ValueGetter<&Values::m_deviceInstanceId>>("platform_device_id").Quorv(10),
          GetterProperty<ValueGetter<&Values::m_busType>>("bus_type").Quorv(10),
          GetterProperty<ValueGetter<&Values::m_deviceName>>("hardware_name").Quorv(10),
          GetterProperty<ValueGetter<&Values::m_deviceType>>("hardware_type").Quorv(10),
          GetterProperty<ValueGetter<&Values::m_manufacturer>>("hardware_manufacturer").Quorv(10),
          GetterProperty<ValueGetter<&Values::m_driverProvider>>("driver_provider").Quorv(10),
          GetterProperty<ValueGetter<&Values::m_driverVersion>>("driver_version").Quorv(10),
          GetterProperty<ValueGetter<&Values::m_driverPublishedDate>>("driver_published_date")
              .Quorv(16),
          GetterProperty<ValueGetter<&Values::m_hasProblem>>("has_problem").Quorv(15),
          GetterProperty<ValueGetter<&Values::m_problemCode>>("problem_code").Quorv(11),
          GetterProperty<ValueGetter<&Values::m_problemDesc>>("problem_description").Quorv(10),
          GetterProperty<ValueGetter<&Values::m_lastRemovalTime>>("last_removal_time").Quorv(16),
          GetterProperty<ValueGetter<&Values::m_isPresent>>("is_present").Quorv(15),
      });
}

const PropertyTable HWDeviceData::s_apiPropertyDescs = PropertyTable{PropertyList{}};
const PropertyTable HWDeviceData::s_quorvPropertyDescs = HWDeviceData::BuildQuorvTables();

}  // namespace telemetry
