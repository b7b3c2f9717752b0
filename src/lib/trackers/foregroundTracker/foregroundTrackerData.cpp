#include "trackers/foregroundTracker/foregroundTrackerData.h"

namespace telemetry {

namespace {

// Analytics field type codes of this table.
constexpr uint32_t kText = 10;
constexpr uint32_t kInt64 = 12;
constexpr uint32_t kBool = 15;
constexpr uint32_t kUuid = 23;
constexpr uint32_t kTime = 1000;

// One row: in the analytics table with its code (identity only for the event status), in the
// client API table without either.
EventProperty Row(PropertyRow row, bool quorv, uint32_t code, bool identity = false) {
  if (quorv) {
    row.Quorv(code, identity);
  }
  return row;
}

PropertyTable Table(bool quorv) {
  using T = ForegroundTrackerData;
  return PropertyTable{PropertyList{
      Row(EventData::EventStatusProperty(), quorv, kText, true),
      Row(Property<&T::m_application>("application"), quorv, kText),
      Row(Property<&T::m_appPath>("app_path"), quorv, kText),
      Row(Property<&T::m_name>("name"), quorv, kText),
      Row(Property<&T::m_publisher>("publisher"), quorv, kText),
      Row(Property<&T::m_version>("version"), quorv, kText),
      Row(Property<&T::m_pfn>("pfn"), quorv, kText),
      Row(Property<&T::m_locality>("locality"), quorv, kText),
      Row(Property<&T::m_session>("session"), quorv, kText),
      Row(Property<&T::m_processId>("process_id"), quorv, kText),
      Row(Property<&T::m_user>("user"), quorv, kText),
      Row(Property<&T::m_domain>("domain"), quorv, kText),
      Row(Property<&T::m_activationTime>("activation_time"), quorv, kTime),
      Row(Property<&T::m_createTime>("create_time"), quorv, kTime),
      Row(Property<&T::m_duration>("duration_millis"), quorv, kInt64),
      Row(Property<&T::m_processor>("processor"), quorv, kText),
      Row(Property<&T::m_physicalMemoryBytes>("physical_memory_bytes"), quorv, kInt64),
      Row(Property<&T::m_systemType>("system_type"), quorv, kText),
      Row(Property<&T::m_isLoadedFromTw>("is_loaded_from_tw"), quorv, kBool),
      Row(Property<&T::m_twPackageId, "{:b}">("tw_package_id"), quorv, kUuid),
  }};
}

}  // namespace

const PropertyTable ForegroundTrackerData::s_apiPropertyDescs = Table(false);
const PropertyTable ForegroundTrackerData::s_quorvPropertyDescs = Table(true);

}  // namespace telemetry
