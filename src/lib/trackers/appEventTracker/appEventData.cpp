#include "trackers/appEventTracker/appEventData.h"

namespace telemetry {

namespace {

// Analytics field type codes of these tables.
constexpr uint32_t kText = 10;
constexpr uint32_t kInt64 = 12;
constexpr uint32_t kBool = 15;
constexpr uint32_t kUuid = 23;
constexpr uint32_t kTime = 1000;
constexpr uint32_t kReportTime = 1001;

// The analytics table of one version, joined from its parts in order; no row carries the
// identity mark.
PropertyTable Analytics(std::initializer_list<PropertyList> parts) {
  PropertyList list;
  for (const PropertyList& part : parts) {
    list.insert(list.end(), part.begin(), part.end());
  }
  return PropertyTable{std::move(list)};
}

// The client API table: one version without properties.
PropertyTable Empty() {
  return PropertyTable{PropertyList{}};
}

template <auto Member>
PropertyRow Text(std::string_view name) {
  return Property<Member>(name).Quorv(kText);
}

template <auto Member>
PropertyRow Int64(std::string_view name) {
  return Property<Member>(name).Quorv(kInt64);
}

// The event status and the application, which every table starts with.
template <typename T>
PropertyList Head() {
  return {EventData::EventStatusProperty().Quorv(kText), Text<&T::m_application>("application")};
}

// The rows that follow the head in the hang and crash tables.
template <typename T>
PropertyList FaultIdentity() {
  return {Text<&T::m_domain>("domain"),
          Text<&T::m_user>("user"),
          Text<&T::m_pfn>("pfn"),
          Text<&T::m_name>("name"),
          Text<&T::m_publisher>("publisher"),
          Text<&T::m_version>("version"),
          Text<&T::m_appPath>("app_path")};
}

// The device rows that every table ends with; the change table stops after "system_type".
template <typename T>
PropertyList Device() {
  return {Text<&T::m_processor>("processor"),
          Int64<&T::m_physicalMemoryBytes>("physical_memory_bytes"),
          Text<&T::m_systemType>("system_type")};
}
template <typename T>
PropertyList DeviceAndTw() {
  PropertyList rows = Device<T>();
  rows.push_back(Property<&T::m_isLoadedFromTw>("is_loaded_from_tw").Quorv(kBool));
  rows.push_back(Property<&T::m_twPackageId, "{:b}">("tw_package_id").Quorv(kUuid));
  return rows;
}

PropertyTable HangTable() {
  using T = AppHangData;
  return Analytics({Head<T>(),
                    FaultIdentity<T>(),
                    {Int64<&T::m_duration>("duration_millis"), Text<&T::m_locality>("locality")},
                    DeviceAndTw<T>()});
}

PropertyTable CrashTable() {
  using T = AppCrashData;
  return Analytics({Head<T>(),
                    FaultIdentity<T>(),
                    {
                        Text<&T::m_locality>("locality"),
                        Property<&T::m_appTimestamp>("app_timestamp").Quorv(kReportTime),
                        Text<&T::m_module>("module"),
                        Text<&T::m_modulePath>("module_path"),
                        Text<&T::m_moduleVersion>("module_version"),
                        Property<&T::m_moduleTimestamp>("module_timestamp").Quorv(kReportTime),
                        Text<&T::m_exceptionCode>("exception_code"),
                        Text<&T::m_exceptionOffset>("exception_offset"),
                    },
                    DeviceAndTw<T>()});
}

PropertyTable ChangeTable() {
  using T = AppChangeData;
  return Analytics({Head<T>(),
                    {
                        Text<&T::m_name>("name"),
                        Text<&T::m_method>("method"),
                        Text<&T::m_msiPath>("msi_path"),
                        Text<&T::m_transactionId>("transaction_id"),
                        Int64<&T::m_duration>("duration_millis"),
                        Text<&T::m_publisher>("publisher"),
                        Text<&T::m_version>("version"),
                        Text<&T::m_appPath>("app_path"),
                    },
                    Device<T>()});
}

PropertyTable UnresponsiveTable() {
  using T = AppUnresponsiveData;
  return Analytics({Head<T>(),
                    {
                        Text<&T::m_pfn>("pfn"),
                        Text<&T::m_name>("name"),
                        Text<&T::m_publisher>("publisher"),
                        Text<&T::m_version>("version"),
                        Text<&T::m_appPath>("app_path"),
                        Int64<&T::m_duration>("duration_millis"),
                        Text<&T::m_locality>("locality"),
                        Text<&T::m_processId>("process_id"),
                        Text<&T::m_session>("session"),
                        Text<&T::m_user>("user"),
                        Text<&T::m_domain>("domain"),
                        Property<&T::m_unresponsiveTime>("unresponsive_time").Quorv(kTime),
                    },
                    DeviceAndTw<T>()});
}

template <typename T>
PropertyTable DegradationTable() {
  return Analytics({Head<T>(),
                    {
                        Text<&T::m_objectType>("object_type"),
                        Text<&T::m_appPath>("app_path"),
                        Text<&T::m_version>("version"),
                        Text<&T::m_name>("name"),
                        Text<&T::m_publisher>("publisher"),
                        Text<&T::m_appVendor>("app_vendor"),
                        Int64<&T::m_duration>("duration_millis"),
                        Int64<&T::m_loadDegradationTime>("load_degradation_time_millis"),
                    },
                    DeviceAndTw<T>()});
}

}  // namespace

const PropertyTable AppHangData::s_apiPropertyDescs = Empty();
const PropertyTable AppCrashData::s_apiPropertyDescs = Empty();
const PropertyTable AppChangeData::s_apiPropertyDescs = Empty();
const PropertyTable AppUnresponsiveData::s_apiPropertyDescs = Empty();
const PropertyTable BootDegradationData::s_apiPropertyDescs = Empty();
const PropertyTable ShutdownDegradationData::s_apiPropertyDescs = Empty();

const PropertyTable AppHangData::s_quorvPropertyDescs = HangTable();
const PropertyTable AppCrashData::s_quorvPropertyDescs = CrashTable();
const PropertyTable AppChangeData::s_quorvPropertyDescs = ChangeTable();
const PropertyTable AppUnresponsiveData::s_quorvPropertyDescs = UnresponsiveTable();
const PropertyTable BootDegradationData::s_quorvPropertyDescs =
    DegradationTable<BootDegradationData>();
const PropertyTable ShutdownDegradationData::s_quorvPropertyDescs =
    DegradationTable<ShutdownDegradationData>();

}  // namespace telemetry
