/*
 * Defines the records of the four device events, their descriptors and the property tables through
 * which their members are read. A record takes its time and status from the caller and the
 * processor, memory and system type from the system information. Each record type lists its rows
 * once, as an analytics table; AnalyticsTable adds the system rows, and ApiTable derives the
 * client table from the result. The tables are static objects that build on each other, so their
 * order in the file is part of the logic.
 */
#include "trackers/deviceEventTracker/deviceEventTrackerData.h"

#include "systemInfo/systemInfo.h"
#include "trackers/deviceEventTracker/deviceEventTracker.h"

namespace telemetry {

namespace {

// Shared by the four descriptors, so a flag added here applies to each of these events.
constexpr uint64_t kFlags = static_cast<uint64_t>(EventDescFlag::EnrolledUserEmail);

// Analytics type codes of this tracker's rows.
constexpr uint32_t kText = 10;
constexpr uint32_t kUnsigned32 = 11;
constexpr uint32_t kNumber = 12;
constexpr uint32_t kParameters = 21;
// For rows that hold a point in time, such as "end_time"; rows that hold a length in milliseconds
// use kNumber.
constexpr uint32_t kTimePoint = 1000;

}  // namespace

// The two crash records are built out of line: inlined into their callers with the std::nullopt
// temporaries they are given, their optional texts trip a false "may be used uninitialized" of
// the optimising compiler.
UnexpectedRebootData::UnexpectedRebootData(const TlmTimePoint& time, const EventStatus& status,
                                           std::shared_ptr<SystemInfo> systemInfo,
                                           const std::optional<uint32_t>& error,
                                           const std::optional<quelt::PlatformString>& reason,
                                           const std::optional<uint32_t>& crashdumpType,
                                           const std::optional<quelt::PlatformString>& parameters)
    : EventDataImpl(time, status, std::move(systemInfo)),
      m_error(error),
      m_reason(reason),
      m_crashdumpType(crashdumpType),
      m_parameters(parameters) {}

// The nine optional texts have one type, so two swapped arguments still compile. The order to keep
// is that of this signature, with the crash path third, and not that of the table rows.
SysCrashData::SysCrashData(const TlmTimePoint& time, const EventStatus& status,
                           std::shared_ptr<SystemInfo> systemInfo,
                           const std::optional<quelt::PlatformString>& error,
                           const std::optional<quelt::PlatformString>& parameters,
                           const std::optional<quelt::PlatformString>& crashPath,
                           const std::optional<quelt::PlatformString>& process,
                           const std::optional<quelt::PlatformString>& module,
                           const std::optional<quelt::PlatformString>& version,
                           const std::optional<quelt::PlatformString>& errorCode,
                           const std::optional<quelt::PlatformString>& crashAddress,
                           const std::optional<quelt::PlatformString>& stackTrace)
    : EventDataImpl(time, status, std::move(systemInfo)),
      m_error(error),
      m_parameters(parameters),
      m_crashPath(crashPath),
      m_process(process),
      m_module(module),
      m_version(version),
      m_errorCode(errorCode),
      m_crashAddress(crashAddress),
      m_stackTrace(stackTrace) {}

// Built before the tables below; it refers to them only through their selectors.
const EventDescriptorList DeviceEventTracker::s_eventsDesc = {
    MakeEventDescriptor<BootData>("Boot", EventKind::Event, "devices", kFlags),
    MakeEventDescriptor<ShutDownData>("Shutdown", EventKind::Event, "devices", kFlags),
    MakeEventDescriptor<UnexpectedRebootData>("Unexpected Shutdown", EventKind::Event, "devices",
                                              kFlags),
    MakeEventDescriptor<SysCrashData>("System Crash", EventKind::Event, "devices", kFlags),
};

// The system facts are read while the record is built, so they describe the machine at that moment
// and not at the time of the event, which may lie before a restart.
DeviceTrackerData::DeviceTrackerData(const TlmTimePoint& time, const EventStatus& status,
                                     std::shared_ptr<SystemInfo> systemInfo)
    : EventData(time) {
  m_eventStatus = status;
  // Without system information the three members keep their initial values, and the record is
  // still usable.
  if (systemInfo) {
    m_processor = systemInfo->GetProcessorVersion();
    m_physicalMemoryBytes = systemInfo->GetPhysicalMemorySize();
    m_systemType = systemInfo->GetSystemArch();
  }
}

// Puts the three system rows behind the first given row, so callers list "event_status" first. The
// 11 rows of "Boot" become 14: event_status, processor, physical_memory_bytes, system_type, result
// and so on.
PropertyTable DeviceTrackerData::AnalyticsTable(std::initializer_list<PropertyRow> rows) {
  PropertyList list(rows.begin(), rows.end());
  // An empty list inserts at position 0, because begin() + 1 would lie beyond its end. The single
  // insert keeps the three rows in the order written here.
  list.insert(
      list.begin() + (list.empty() ? 0 : 1),
      {Property<&DeviceTrackerData::m_processor>("processor").Quorv(kText),
       Property<&DeviceTrackerData::m_physicalMemoryBytes>("physical_memory_bytes").Quorv(kNumber),
       Property<&DeviceTrackerData::m_systemType>("system_type").Quorv(kText)});
  // The list becomes the only version in the table.
  return PropertyTable{std::move(list)};
}

// Makes one client list for each version of the analytics table, so the versions of both tables
// stay in step. The 8 analytics rows of "Unexpected Shutdown" give 5 client rows, in the same
// order.
PropertyTable DeviceTrackerData::ApiTable(const PropertyTable& analytics) {
  PropertyTable api;
  for (const PropertyList& version : analytics) {
    PropertyList& rows = api.emplace_back();
    for (const EventProperty& row : version) {
      // The system rows are recognised by name alone. A name changed or added in AnalyticsTable
      // has to be changed here too, or the row would show up in the client table.
      if (row.m_name == "processor" || row.m_name == "physical_memory_bytes" ||
          row.m_name == "system_type") {
        continue;
      }
      // Works on a copy, since the analytics table must keep its type codes; only the copy loses
      // them.
      EventProperty plain = row;
      plain.m_quorvFieldType.reset();
      plain.m_quorvIdentity.reset();
      rows.push_back(std::move(plain));
    }
  }
  return api;
}

// Each row binds a member to its published name, and the order here is the order of the table. A
// new row belongs behind "event_status", which has to stay first for the system rows to land after
// it.
const PropertyTable BootData::s_quorvPropertyDescs = AnalyticsTable({
    Property<&BootData::m_eventStatus>("event_status").Quorv(kText),
    Property<&BootData::m_result>("result").Quorv(kText),
    Property<&BootData::m_endTime>("end_time").Quorv(kTimePoint),
    Property<&BootData::m_perfDegradation>("perf_degradation").Quorv(kText),
    Property<&BootData::m_bootEndTime>("boot_end_time").Quorv(kTimePoint),
    Property<&BootData::m_durationMillis>("duration_millis").Quorv(kNumber),
    Property<&BootData::m_rebootAfterInstall>("reboot_after_install").Quorv(kText),
    Property<&BootData::m_bootDriverloadDurationMillis>("boot_driverload_duration_millis")
        .Quorv(kNumber),
    Property<&BootData::m_mainPathloadDurationMillis>("main_pathload_duration_millis")
        .Quorv(kNumber),
    Property<&BootData::m_pnpLoadDurationMillis>("pnp_load_duration_millis").Quorv(kNumber),
    Property<&BootData::m_bootPrefetchinitDurationMillis>("boot_prefetchinit_duration_millis")
        .Quorv(kNumber),
});

// Starts with the same three rows as "Boot", but "duration_millis" stands before
// "perf_degradation" here and after it there, so a row index of one table does not fit the other.
const PropertyTable ShutDownData::s_quorvPropertyDescs = AnalyticsTable({
    Property<&ShutDownData::m_eventStatus>("event_status").Quorv(kText),
    Property<&ShutDownData::m_result>("result").Quorv(kText),
    Property<&ShutDownData::m_endTime>("end_time").Quorv(kTimePoint),
    Property<&ShutDownData::m_durationMillis>("duration_millis").Quorv(kNumber),
    Property<&ShutDownData::m_perfDegradation>("perf_degradation").Quorv(kText),
    Property<&ShutDownData::m_timechangeMillis>("timechange_millis").Quorv(kNumber),
    Property<&ShutDownData::m_userSessionMillis>("user_session_millis").Quorv(kNumber),
    Property<&ShutDownData::m_systemSessionMillis>("system_session_millis").Quorv(kNumber),
    Property<&ShutDownData::m_preshutdownMillis>("preshutdown_millis").Quorv(kNumber),
    Property<&ShutDownData::m_servicesMillis>("services_millis").Quorv(kNumber),
    Property<&ShutDownData::m_kernelMillis>("kernel_millis").Quorv(kNumber),
});

// The error of this record is a number and that of "System Crash" a text, yet both rows carry the
// text code, so "error" has one field type across the two events. "crashdump_type" is the only row
// with kUnsigned32.
const PropertyTable UnexpectedRebootData::s_quorvPropertyDescs = AnalyticsTable({
    Property<&UnexpectedRebootData::m_eventStatus>("event_status").Quorv(kText),
    Property<&UnexpectedRebootData::m_error>("error").Quorv(kText),
    Property<&UnexpectedRebootData::m_reason>("reason").Quorv(kText),
    Property<&UnexpectedRebootData::m_crashdumpType>("crashdump_type").Quorv(kUnsigned32),
    Property<&UnexpectedRebootData::m_parameters>("parameters").Quorv(kParameters),
});

// Its 10 rows become 13 with the system rows. "parameters" has the same type code as in
// "Unexpected Shutdown", so the two must be changed together to stay alike.
const PropertyTable SysCrashData::s_quorvPropertyDescs = AnalyticsTable({
    Property<&SysCrashData::m_eventStatus>("event_status").Quorv(kText),
    Property<&SysCrashData::m_error>("error").Quorv(kText),
    Property<&SysCrashData::m_parameters>("parameters").Quorv(kParameters),
    Property<&SysCrashData::m_process>("process").Quorv(kText),
    Property<&SysCrashData::m_module>("module").Quorv(kText),
    Property<&SysCrashData::m_version>("version").Quorv(kText),
    Property<&SysCrashData::m_errorCode>("error_code").Quorv(kText),
    Property<&SysCrashData::m_crashAddress>("crash_address").Quorv(kText),
    Property<&SysCrashData::m_stackTrace>("stack_trace").Quorv(kText),
    Property<&SysCrashData::m_crashPath>("crash_path").Quorv(kText),
});

// The client API tables are the analytics tables without the system rows; they are built
// after them.
const PropertyTable BootData::s_apiPropertyDescs = ApiTable(BootData::s_quorvPropertyDescs);
// Static objects of one source file are initialised in the order of their definitions. Moved above
// its analytics table, this one would be derived from a table that is not constructed yet.
const PropertyTable ShutDownData::s_apiPropertyDescs = ApiTable(ShutDownData::s_quorvPropertyDescs);
const PropertyTable UnexpectedRebootData::s_apiPropertyDescs =
    ApiTable(UnexpectedRebootData::s_quorvPropertyDescs);
// "crash_path" comes last in both tables although it is the third member.
const PropertyTable SysCrashData::s_apiPropertyDescs = ApiTable(SysCrashData::s_quorvPropertyDescs);

}  // namespace telemetry
