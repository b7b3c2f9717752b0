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

// The analytics table of one version; no row carries the identity mark.
PropertyTable Analytics(std::initializer_list<PropertyRow> rows) {
  PropertyList list;
  list.reserve(rows.size());
  for (PropertyRow row : rows) {
    list.push_back(row);
  }
  return PropertyTable{std::move(list)};
}

// The client API table: one version without properties.
PropertyTable Empty() {
  return PropertyTable{PropertyList{}};
}

PropertyRow Status() {
  return EventData::EventStatusProperty().Quorv(kText);
}

// The device rows that every table ends with (the degradation and change tables stop after
// "system_type").
template <typename T>
PropertyRow Processor() {
  return Property<&T::m_processor>("processor").Quorv(kText);
}
template <typename T>
PropertyRow Memory() {
  return Property<&T::m_physicalMemoryBytes>("physical_memory_bytes").Quorv(kInt64);
}
template <typename T>
PropertyRow SystemType() {
  return Property<&T::m_systemType>("system_type").Quorv(kText);
}
template <typename T>
PropertyRow FromTw() {
  return Property<&T::m_isLoadedFromTw>("is_loaded_from_tw").Quorv(kBool);
}
template <typename T>
PropertyRow TwPackage() {
  return Property<&T::m_twPackageId, "{:b}">("tw_package_id").Quorv(kUuid);
}

PropertyTable HangTable() {
  using T = AppHangData;
  return Analytics({
      Status(),
      Property<&T::m_application>("application").Quorv(kText),
      Property<&T::m_domain>("domain").Quorv(kText),
      Property<&T::m_user>("user").Quorv(kText),
      Property<&T::m_pfn>("pfn").Quorv(kText),
      Property<&T::m_name>("name").Quorv(kText),
      Property<&T::m_publisher>("publisher").Quorv(kText),
      Property<&T::m_version>("version").Quorv(kText),
      Property<&T::m_appPath>("app_path").Quorv(kText),
      Property<&T::m_duration>("duration_millis").Quorv(kInt64),
      Property<&T::m_locality>("locality").Quorv(kText),
      Processor<T>(),
      Memory<T>(),
      SystemType<T>(),
      FromTw<T>(),
      TwPackage<T>(),
  });
}

PropertyTable CrashTable() {
  using T = AppCrashData;
  return Analytics({
      Status(),
      Property<&T::m_application>("application").Quorv(kText),
      Property<&T::m_domain>("domain").Quorv(kText),
      Property<&T::m_user>("user").Quorv(kText),
      Property<&T::m_pfn>("pfn").Quorv(kText),
      Property<&T::m_name>("name").Quorv(kText),
      Property<&T::m_publisher>("publisher").Quorv(kText),
      Property<&T::m_version>("version").Quorv(kText),
      Property<&T::m_appPath>("app_path").Quorv(kText),
      Property<&T::m_locality>("locality").Quorv(kText),
      Property<&T::m_appTimestamp>("app_timestamp").Quorv(kReportTime),
      Property<&T::m_module>("module").Quorv(kText),
      Property<&T::m_modulePath>("module_path").Quorv(kText),
      Property<&T::m_moduleVersion>("module_version").Quorv(kText),
      Property<&T::m_moduleTimestamp>("module_timestamp").Quorv(kReportTime),
      Property<&T::m_exceptionCode>("exception_code").Quorv(kText),
      Property<&T::m_exceptionOffset>("exception_offset").Quorv(kText),
      Processor<T>(),
      Memory<T>(),
      SystemType<T>(),
      FromTw<T>(),
      TwPackage<T>(),
  });
}

PropertyTable ChangeTable() {
  using T = AppChangeData;
  return Analytics({
      Status(),
      Property<&T::m_application>("application").Quorv(kText),
      Property<&T::m_name>("name").Quorv(kText),
      Property<&T::m_method>("method").Quorv(kText),
      Property<&T::m_msiPath>("msi_path").Quorv(kText),
      Property<&T::m_transactionId>("transaction_id").Quorv(kText),
      Property<&T::m_duration>("duration_millis").Quorv(kInt64),
      Property<&T::m_publisher>("publisher").Quorv(kText),
      Property<&T::m_version>("version").Quorv(kText),
      Property<&T::m_appPath>("app_path").Quorv(kText),
      Processor<T>(),
      Memory<T>(),
      SystemType<T>(),
  });
}

PropertyTable UnresponsiveTable() {
  using T = AppUnresponsiveData;
  return Analytics({
      Status(),
      Property<&T::m_application>("application").Quorv(kText),
      Property<&T::m_pfn>("pfn").Quorv(kText),
      Property<&T::m_name>("name").Quorv(kText),
      Property<&T::m_publisher>("publisher").Quorv(kText),
      Property<&T::m_version>("version").Quorv(kText),
      Property<&T::m_appPath>("app_path").Quorv(kText),
      Property<&T::m_duration>("duration_millis").Quorv(kInt64),
      Property<&T::m_locality>("locality").Quorv(kText),
      Property<&T::m_processId>("process_id").Quorv(kText),
      Property<&T::m_session>("session").Quorv(kText),
      Property<&T::m_user>("user").Quorv(kText),
      Property<&T::m_domain>("domain").Quorv(kText),
      Property<&T::m_unresponsiveTime>("unresponsive_time").Quorv(kTime),
      Processor<T>(),
      Memory<T>(),
      SystemType<T>(),
      FromTw<T>(),
      TwPackage<T>(),
  });
}

template <typename T>
PropertyTable DegradationTable() {
  return Analytics({
      Status(),
      Property<&T::m_application>("application").Quorv(kText),
      Property<&T::m_objectType>("object_type").Quorv(kText),
      Property<&T::m_appPath>("app_path").Quorv(kText),
      Property<&T::m_version>("version").Quorv(kText),
      Property<&T::m_name>("name").Quorv(kText),
      Property<&T::m_publisher>("publisher").Quorv(kText),
      Property<&T::m_appVendor>("app_vendor").Quorv(kText),
      Property<&T::m_duration>("duration_millis").Quorv(kInt64),
      Property<&T::m_loadDegradationTime>("load_degradation_time_millis").Quorv(kInt64),
      Processor<T>(),
      Memory<T>(),
      SystemType<T>(),
      FromTw<T>(),
      TwPackage<T>(),
  });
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
