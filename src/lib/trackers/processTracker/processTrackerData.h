// The data of the process tracker's two events, "Application Start" and "Application Exit":
// one application process that started or exited.
//
// The process monitor's process object makes and fills a record for one event (see
// ProcessObject::GetProcessInfoForAppStartEvent and ...ExitEvent); the process tracker copies
// it into the event data object it raises. Both classes have one version of each table; the
// two tables of a class hold the same properties, those of the exit record in two orders (the
// analytics table has "pfn" and "locality" before "up_time_millis" and "return_code").
//
// Contract:
//  - A record is filled by one thread before it is raised and only read afterwards.
//  - The tables are built during static initialisation and are read-only.
//  - Asking for table version 0 or a version above 1 throws std::out_of_range (see
//    "tracker/eventData.h").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"

namespace telemetry {

// The fields both records share. The event status (EventData's) is set by the filler.
class ProcessTrackerData : public EventData {
 public:
  ProcessTrackerData() = default;
  ProcessTrackerData(const ProcessTrackerData&) = default;
  ProcessTrackerData& operator=(const ProcessTrackerData&) = default;

  // The event's time (when the record was filled).
  void SetTriggerTime(TlmTimePoint time) { m_triggerTime = time; }

  TlmTimePoint m_createTime{};
  quelt::PlatformString m_application;
  quelt::PlatformString m_appPath;
  quelt::PlatformString m_publisher;
  quelt::PlatformString m_version;
  quelt::PlatformString m_user;
  quelt::PlatformString m_name;
  quelt::PlatformString m_domain;
  quelt::PlatformString m_pfn;
  quelt::PlatformString m_locality;
  int64_t m_processId = 0;
  std::optional<quelt::PlatformString> m_processor;
  std::optional<uint64_t> m_physicalMemoryBytes;
  std::optional<quelt::PlatformString> m_systemType;
  std::optional<uint32_t> m_session;
  // Not a property: handed to RaiseEvent as the event's identifier when set.
  std::shared_ptr<_TlmUuid> m_eventId;
  std::optional<bool> m_isLoadedFromTw;
  std::optional<_TlmUuid> m_twPackageId;
};

class ApplicationStartData : public EventDataImpl<ApplicationStartData, ProcessTrackerData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

class ApplicationExitData : public EventDataImpl<ApplicationExitData, ProcessTrackerData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::chrono::duration<int64_t, std::milli> m_upTime{0};
  TlmTimePoint m_endTime{};
  int32_t m_returnCode = 0;
};

}  // namespace telemetry
