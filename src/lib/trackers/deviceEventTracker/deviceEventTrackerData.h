// The data of the device event tracker's events: "Boot", "Shutdown", "Unexpected Shutdown" and
// "System Crash", all of the category "devices".
//
// Contract:
//  - A data object is filled by its constructor and never changed afterwards; forwarders read
//    it from any thread through the property tables.
//  - Each class has one version of its client API table and one of its analytics table, built
//    during static initialisation. The analytics table is the API table with "processor",
//    "physical_memory_bytes" and "system_type" after "event_status"; every analytics row
//    carries its type code and the flag false.
//  - The three system values are read once from the system information by the constructor
//    (each under the system information's own lock); with no system information they stay
//    absent. The reference to the system information is not kept.
//  - "Boot" and "Shutdown" always carry the result "success"; every other optional value is
//    absent unless a constructor argument sets it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"

namespace telemetry {

class SystemInfo;

// Milliseconds, as the durations of the boot and shutdown phases are counted.
using DurationMillis = std::chrono::duration<int64_t, std::milli>;

// The part every device event shares: its status and the device's system values.
class DeviceTrackerData : public EventData {
 public:
  DeviceTrackerData(const TlmTimePoint& time, const EventStatus& status,
                    std::shared_ptr<SystemInfo> systemInfo);

 protected:
  // The analytics table of a device event: `rows`, with the three system rows after the first
  // ("event_status").
  static PropertyTable AnalyticsTable(std::initializer_list<PropertyRow> rows);
  // The client API table that goes with an analytics table: its rows without the system rows
  // and without type codes.
  static PropertyTable ApiTable(const PropertyTable& analytics);

  std::optional<quelt::PlatformString> m_processor;
  std::optional<uint64_t> m_physicalMemoryBytes;
  std::optional<quelt::PlatformString> m_systemType;
};

class BootData : public EventDataImpl<BootData, DeviceTrackerData> {
 public:
  BootData(const TlmTimePoint& time, const EventStatus& status,
           std::shared_ptr<SystemInfo> systemInfo, const std::optional<TlmTimePoint>& endTime = {},
           const std::optional<TlmTimePoint>& bootEndTime = {},
           const std::optional<bool>& perfDegradation = {},
           const std::optional<DurationMillis>& durationMillis = {},
           const std::optional<bool>& rebootAfterInstall = {},
           const std::optional<DurationMillis>& bootDriverloadDurationMillis = {},
           const std::optional<DurationMillis>& mainPathloadDurationMillis = {},
           const std::optional<DurationMillis>& pnpLoadDurationMillis = {},
           const std::optional<DurationMillis>& bootPrefetchinitDurationMillis = {})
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

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

 private:
  std::optional<EventResult> m_result;
  std::optional<TlmTimePoint> m_endTime;
  std::optional<TlmTimePoint> m_bootEndTime;
  std::optional<bool> m_perfDegradation;
  std::optional<bool> m_rebootAfterInstall;
  std::optional<DurationMillis> m_durationMillis;
  std::optional<DurationMillis> m_bootDriverloadDurationMillis;
  std::optional<DurationMillis> m_mainPathloadDurationMillis;
  std::optional<DurationMillis> m_pnpLoadDurationMillis;
  std::optional<DurationMillis> m_bootPrefetchinitDurationMillis;
};

class ShutDownData : public EventDataImpl<ShutDownData, DeviceTrackerData> {
 public:
  ShutDownData(const TlmTimePoint& time, const EventStatus& status,
               std::shared_ptr<SystemInfo> systemInfo,
               const std::optional<TlmTimePoint>& endTime = {},
               const std::optional<DurationMillis>& durationMillis = {},
               const std::optional<bool>& perfDegradation = {},
               const std::optional<DurationMillis>& timechangeMillis = {},
               const std::optional<DurationMillis>& userSessionMillis = {},
               const std::optional<DurationMillis>& systemSessionMillis = {},
               const std::optional<DurationMillis>& preshutdownMillis = {},
               const std::optional<DurationMillis>& servicesMillis = {},
               const std::optional<DurationMillis>& kernelMillis = {})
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

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

 private:
  std::optional<EventResult> m_result;
  std::optional<TlmTimePoint> m_endTime;
  std::optional<bool> m_perfDegradation;
  std::optional<DurationMillis> m_durationMillis;
  std::optional<DurationMillis> m_timechangeMillis;
  std::optional<DurationMillis> m_userSessionMillis;
  std::optional<DurationMillis> m_systemSessionMillis;
  std::optional<DurationMillis> m_preshutdownMillis;
  std::optional<DurationMillis> m_servicesMillis;
  std::optional<DurationMillis> m_kernelMillis;
};

class UnexpectedRebootData : public EventDataImpl<UnexpectedRebootData, DeviceTrackerData> {
 public:
  UnexpectedRebootData(const TlmTimePoint& time, const EventStatus& status,
                       std::shared_ptr<SystemInfo> systemInfo, const std::optional<uint32_t>& error,
                       const std::optional<quelt::PlatformString>& reason,
                       const std::optional<uint32_t>& crashdumpType,
                       const std::optional<quelt::PlatformString>& parameters);

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

 private:
  std::optional<uint32_t> m_error;
  std::optional<quelt::PlatformString> m_reason;
  std::optional<uint32_t> m_crashdumpType;
  std::optional<quelt::PlatformString> m_parameters;
};

class SysCrashData : public EventDataImpl<SysCrashData, DeviceTrackerData> {
 public:
  SysCrashData(const TlmTimePoint& time, const EventStatus& status,
               std::shared_ptr<SystemInfo> systemInfo,
               const std::optional<quelt::PlatformString>& error,
               const std::optional<quelt::PlatformString>& parameters,
               const std::optional<quelt::PlatformString>& crashPath,
               const std::optional<quelt::PlatformString>& process,
               const std::optional<quelt::PlatformString>& module,
               const std::optional<quelt::PlatformString>& version,
               const std::optional<quelt::PlatformString>& errorCode,
               const std::optional<quelt::PlatformString>& crashAddress,
               const std::optional<quelt::PlatformString>& stackTrace);

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

 private:
  std::optional<quelt::PlatformString> m_error;
  std::optional<quelt::PlatformString> m_parameters;
  std::optional<quelt::PlatformString> m_crashPath;
  std::optional<quelt::PlatformString> m_process;
  std::optional<quelt::PlatformString> m_module;
  std::optional<quelt::PlatformString> m_version;
  std::optional<quelt::PlatformString> m_errorCode;
  std::optional<quelt::PlatformString> m_crashAddress;
  std::optional<quelt::PlatformString> m_stackTrace;
};

}  // namespace telemetry
