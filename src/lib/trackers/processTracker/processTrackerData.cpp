#include "trackers/processTracker/processTrackerData.h"

#include <type_traits>

namespace telemetry {

namespace {

// Analytics field type codes of these tables.
constexpr uint32_t kText = 10;
constexpr uint32_t kInt32 = 11;
constexpr uint32_t kInt64 = 12;
constexpr uint32_t kBool = 15;
constexpr uint32_t kUuid = 23;
constexpr uint32_t kTime = 1000;

// One row of a table: in an analytics table with its code and identity mark, in a client API
// table without either.
EventProperty Row(PropertyRow row, bool quorv, uint32_t code, bool identity) {
  if (quorv) {
    row.Quorv(code, identity);
  }
  return row;
}

// The rows both records share up to "process_id", in the order both tables list them. The
// exit record puts its end time after the create time.
template <typename T>
PropertyList CommonHead(bool quorv, bool withEndTime) {
  PropertyList rows = {
      Row(EventData::EventStatusProperty(), quorv, kText, true),
      Row(Property<&T::m_createTime>("create_time"), quorv, kTime, true),
  };
  if constexpr (std::is_same_v<T, ApplicationExitData>) {
    if (withEndTime) {
      rows.push_back(Row(Property<&T::m_endTime>("end_time"), quorv, kTime, true));
    }
  }
  const PropertyList rest = {
      Row(Property<&T::m_application>("application"), quorv, kText, true),
      Row(Property<&T::m_appPath>("app_path"), quorv, kText, true),
      Row(Property<&T::m_publisher>("publisher"), quorv, kText, true),
      Row(Property<&T::m_version>("version"), quorv, kText, true),
      Row(Property<&T::m_user>("user"), quorv, kText, true),
      Row(Property<&T::m_name>("name"), quorv, kText, true),
      Row(Property<&T::m_domain>("domain"), quorv, kText, true),
      Row(Property<&T::m_session>("session"), quorv, kText, true),
      Row(Property<&T::m_processId>("process_id"), quorv, kText, true),
  };
  rows.insert(rows.end(), rest.begin(), rest.end());
  return rows;
}

template <typename T>
PropertyList PfnAndLocality(bool quorv) {
  return {
      Row(Property<&T::m_pfn>("pfn"), quorv, kText, true),
      Row(Property<&T::m_locality>("locality"), quorv, kText, true),
  };
}

template <typename T>
PropertyList DeviceTail(bool quorv) {
  return {
      Row(Property<&T::m_processor>("processor"), quorv, kText, false),
      Row(Property<&T::m_physicalMemoryBytes>("physical_memory_bytes"), quorv, kInt64, false),
      Row(Property<&T::m_systemType>("system_type"), quorv, kText, false),
      Row(Property<&T::m_isLoadedFromTw>("is_loaded_from_tw"), quorv, kBool, false),
      Row(Property<&T::m_twPackageId, "{:b}">("tw_package_id"), quorv, kUuid, false),
  };
}

void Append(PropertyList& list, const PropertyList& more) {
  list.insert(list.end(), more.begin(), more.end());
}

PropertyTable StartTable(bool quorv) {
  using T = ApplicationStartData;
  PropertyList list = CommonHead<T>(quorv, false);
  Append(list, PfnAndLocality<T>(quorv));
  Append(list, DeviceTail<T>(quorv));
  return PropertyTable{std::move(list)};
}

PropertyTable ExitTable(bool quorv) {
  using T = ApplicationExitData;
  PropertyList list = CommonHead<T>(quorv, true);
  const PropertyList upTimeAndCode = {
      Row(Property<&T::m_upTime>("up_time_millis"), quorv, kInt64, true),
      Row(Property<&T::m_returnCode>("return_code"), quorv, kInt32, false),
  };
  // The two tables order these four rows differently; readers of either rely on its order.
  if (quorv) {
    Append(list, PfnAndLocality<T>(quorv));
    Append(list, upTimeAndCode);
  } else {
    Append(list, upTimeAndCode);
    Append(list, PfnAndLocality<T>(quorv));
  }
  Append(list, DeviceTail<T>(quorv));
  return PropertyTable{std::move(list)};
}

}  // namespace

const PropertyTable ApplicationStartData::s_apiPropertyDescs = StartTable(false);
const PropertyTable ApplicationExitData::s_apiPropertyDescs = ExitTable(false);
const PropertyTable ApplicationStartData::s_quorvPropertyDescs = StartTable(true);
const PropertyTable ApplicationExitData::s_quorvPropertyDescs = ExitTable(true);

}  // namespace telemetry
