#include "trackers/deviceEventTracker/deviceEventTrackerData.h"

#include "systemInfo/systemInfo.h"
#include "trackers/deviceEventTracker/deviceEventTracker.h"

namespace telemetry {

namespace {

constexpr uint64_t kFlags = static_cast<uint64_t>(EventDescFlag::EnrolledUserEmail);

// Analytics type codes of this tracker's rows.
constexpr uint32_t kText = 10;
constexpr uint32_t kUnsigned32 = 11;
constexpr uint32_t kNumber = 12;
constexpr uint32_t kParameters = 21;
constexpr uint32_t kTimePoint = 1000;

}  // namespace

// Built before the tables below; it refers to them only through their selectors.
const EventDescriptorList DeviceEventTracker::s_eventsDesc = {
    MakeEventDescriptor<BootData>("Boot", EventKind::Event, "devices", kFlags),
    MakeEventDescriptor<ShutDownData>("Shutdown", EventKind::Event, "devices", kFlags),
    MakeEventDescriptor<UnexpectedRebootData>("Unexpected Shutdown", EventKind::Event, "devices",
                                              kFlags),
    MakeEventDescriptor<SysCrashData>("System Crash", EventKind::Event, "devices", kFlags),
};

DeviceTrackerData::DeviceTrackerData(const TlmTimePoint& time, const EventStatus& status,
                                     std::shared_ptr<SystemInfo> systemInfo)
    : EventData(time) {
  m_eventStatus = status;
  if (systemInfo) {
    m_processor = systemInfo->GetProcessorVersion();
    m_physicalMemoryBytes = systemInfo->GetPhysicalMemorySize();
    m_systemType = systemInfo->GetSystemArch();
  }
}

BootData::BootData(const TlmTimePoint& time, const EventStatus& status,
                   std::shared_ptr<SystemInfo> systemInfo,
                   const std::optional<TlmTimePoint>& endTime,
                   const std::optional<TlmTimePoint>& bootEndTime,
                   const std::optional<bool>& perfDegradation,
                   const std::optional<DurationMillis>& durationMillis,
                   const std::optional<bool>& rebootAfterInstall,
                   const std::optional<DurationMillis>& bootDriverloadDurationMillis,
                   const std::optional<DurationMillis>& mainPathloadDurationMillis,
                   const std::optional<DurationMillis>& pnpLoadDurationMillis,
                   const std::optional<DurationMillis>& bootPrefetchinitDurationMillis)
    : EventDataImpl(time, status, std::move(systemInfo)),
      m_result(EventResult::Success),
      m_endTime(endTime),
      m_bootEndTime(bootEndTime),
      m_perfDegradation(perfDegradation),
      m_rebootAfterInstall(rebootAfterInstall),
      m_durationMillis(durationMillis),
      m_bootDriverloadDurationMillis(bootDriverloadDurationMillis),
      m_mainPathloadDurationMillis(mainPathloadDurationMillis),
      m_pnpLoadDurationMillis(pnpLoadDurationMillis),
      m_bootPrefetchinitDurationMillis(bootPrefetchinitDurationMillis) {}

ShutDownData::ShutDownData(const TlmTimePoint& time, const EventStatus& status,
                           std::shared_ptr<SystemInfo> systemInfo,
                           const std::optional<TlmTimePoint>& endTime,
                           const std::optional<DurationMillis>& durationMillis,
                           const std::optional<bool>& perfDegradation,
                           const std::optional<DurationMillis>& timechangeMillis,
                           const std::optional<DurationMillis>& userSessionMillis,
                           const std::optional<DurationMillis>& systemSessionMillis,
                           const std::optional<DurationMillis>& preshutdownMillis,
                           const std::optional<DurationMillis>& servicesMillis,
                           const std::optional<DurationMillis>& kernelMillis)
    : EventDataImpl(time, status, std::move(systemInfo)),
      m_result(EventResult::Success),
      m_endTime(endTime),
      m_perfDegradation(perfDegradation),
      m_durationMillis(durationMillis),
      m_timechangeMillis(timechangeMillis),
      m_userSessionMillis(userSessionMillis),
      m_systemSessionMillis(systemSessionMillis),
      m_preshutdownMillis(preshutdownMillis),
      m_servicesMillis(servicesMillis),
      m_kernelMillis(kernelMillis) {}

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

// The tables, in the order the unit builds them: the API tables, then the analytics tables.

const PropertyTable BootData::s_apiPropertyDescs = PropertyVersions(
    1,
    {
        Property<&BootData::m_eventStatus>("event_status"),
        Property<&BootData::m_result>("result"),
        Property<&BootData::m_endTime>("end_time"),
        Property<&BootData::m_perfDegradation>("perf_degradation"),
        Property<&BootData::m_bootEndTime>("boot_end_time"),
        Property<&BootData::m_durationMillis>("duration_millis"),
        Property<&BootData::m_rebootAfterInstall>("reboot_after_install"),
        Property<&BootData::m_bootDriverloadDurationMillis>("boot_driverload_duration_millis"),
        Property<&BootData::m_mainPathloadDurationMillis>("main_pathload_duration_millis"),
        Property<&BootData::m_pnpLoadDurationMillis>("pnp_load_duration_millis"),
        Property<&BootData::m_bootPrefetchinitDurationMillis>("boot_prefetchinit_duration_millis"),
    });

const PropertyTable ShutDownData::s_apiPropertyDescs =
    PropertyVersions(1, {
                            Property<&ShutDownData::m_eventStatus>("event_status"),
                            Property<&ShutDownData::m_result>("result"),
                            Property<&ShutDownData::m_endTime>("end_time"),
                            Property<&ShutDownData::m_durationMillis>("duration_millis"),
                            Property<&ShutDownData::m_perfDegradation>("perf_degradation"),
                            Property<&ShutDownData::m_timechangeMillis>("timechange_millis"),
                            Property<&ShutDownData::m_userSessionMillis>("user_session_millis"),
                            Property<&ShutDownData::m_systemSessionMillis>("system_session_millis"),
                            Property<&ShutDownData::m_preshutdownMillis>("preshutdown_millis"),
                            Property<&ShutDownData::m_servicesMillis>("services_millis"),
                            Property<&ShutDownData::m_kernelMillis>("kernel_millis"),
                        });

const PropertyTable UnexpectedRebootData::s_apiPropertyDescs =
    PropertyVersions(1, {
                            Property<&UnexpectedRebootData::m_eventStatus>("event_status"),
                            Property<&UnexpectedRebootData::m_error>("error"),
                            Property<&UnexpectedRebootData::m_reason>("reason"),
                            Property<&UnexpectedRebootData::m_crashdumpType>("crashdump_type"),
                            Property<&UnexpectedRebootData::m_parameters>("parameters"),
                        });

// "crash_path" comes last here although it is the third member.
const PropertyTable SysCrashData::s_apiPropertyDescs =
    PropertyVersions(1, {
                            Property<&SysCrashData::m_eventStatus>("event_status"),
                            Property<&SysCrashData::m_error>("error"),
                            Property<&SysCrashData::m_parameters>("parameters"),
                            Property<&SysCrashData::m_process>("process"),
                            Property<&SysCrashData::m_module>("module"),
                            Property<&SysCrashData::m_version>("version"),
                            Property<&SysCrashData::m_errorCode>("error_code"),
                            Property<&SysCrashData::m_crashAddress>("crash_address"),
                            Property<&SysCrashData::m_stackTrace>("stack_trace"),
                            Property<&SysCrashData::m_crashPath>("crash_path"),
                        });

const PropertyTable BootData::s_quorvPropertyDescs = PropertyVersions(
    1,
    {
        Property<&BootData::m_eventStatus>("event_status").Quorv(kText),
        Property<&BootData::m_processor>("processor").Quorv(kText),
        Property<&BootData::m_physicalMemoryBytes>("physical_memory_bytes").Quorv(kNumber),
        Property<&BootData::m_systemType>("system_type").Quorv(kText),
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

const PropertyTable ShutDownData::s_quorvPropertyDescs = PropertyVersions(
    1, {
           Property<&ShutDownData::m_eventStatus>("event_status").Quorv(kText),
           Property<&ShutDownData::m_processor>("processor").Quorv(kText),
           Property<&ShutDownData::m_physicalMemoryBytes>("physical_memory_bytes").Quorv(kNumber),
           Property<&ShutDownData::m_systemType>("system_type").Quorv(kText),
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

const PropertyTable UnexpectedRebootData::s_quorvPropertyDescs = PropertyVersions(
    1, {
           Property<&UnexpectedRebootData::m_eventStatus>("event_status").Quorv(kText),
           Property<&UnexpectedRebootData::m_processor>("processor").Quorv(kText),
           Property<&UnexpectedRebootData::m_physicalMemoryBytes>("physical_memory_bytes")
               .Quorv(kNumber),
           Property<&UnexpectedRebootData::m_systemType>("system_type").Quorv(kText),
           Property<&UnexpectedRebootData::m_error>("error").Quorv(kText),
           Property<&UnexpectedRebootData::m_reason>("reason").Quorv(kText),
           Property<&UnexpectedRebootData::m_crashdumpType>("crashdump_type").Quorv(kUnsigned32),
           Property<&UnexpectedRebootData::m_parameters>("parameters").Quorv(kParameters),
       });

const PropertyTable SysCrashData::s_quorvPropertyDescs = PropertyVersions(
    1, {
           Property<&SysCrashData::m_eventStatus>("event_status").Quorv(kText),
           Property<&SysCrashData::m_processor>("processor").Quorv(kText),
           Property<&SysCrashData::m_physicalMemoryBytes>("physical_memory_bytes").Quorv(kNumber),
           Property<&SysCrashData::m_systemType>("system_type").Quorv(kText),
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

}  // namespace telemetry
