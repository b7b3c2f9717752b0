// The data of the foreground tracker's one event, "Application Foreground": one period in
// which an application stayed in front, with its activation time and its length.
//
// The tracker's timing object fills a record when a period ends (foregroundTracker.h), the
// tracker adds the device fields and raises it. The client API table and the analytics table
// list the same 20 properties in the same order; only the analytics one carries type codes,
// and only "event_status" the identity mark. One version of each.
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

class ForegroundTrackerData : public EventDataImpl<ForegroundTrackerData, EventData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  // The event's time: the activation time.
  void SetTriggerTime(TlmTimePoint time) { m_triggerTime = time; }

  int64_t m_processId = 0;
  quelt::PlatformString m_application;
  quelt::PlatformString m_appPath;
  quelt::PlatformString m_name;
  quelt::PlatformString m_publisher;
  quelt::PlatformString m_version;
  quelt::PlatformString m_pfn;
  quelt::PlatformString m_locality;
  TlmTimePoint m_activationTime{};
  std::chrono::duration<int64_t, std::milli> m_duration{0};
  std::optional<TlmTimePoint> m_createTime;
  std::optional<quelt::PlatformString> m_user;
  std::optional<quelt::PlatformString> m_domain;
  std::optional<uint32_t> m_session;
  // Not a property: handed to RaiseEvent as the event's identifier when set.
  std::shared_ptr<_TlmUuid> m_eventId;
  std::optional<bool> m_isLoadedFromTw;
  std::optional<_TlmUuid> m_twPackageId;
  std::optional<quelt::PlatformString> m_processor;
  std::optional<uint64_t> m_physicalMemoryBytes;
  std::optional<quelt::PlatformString> m_systemType;
};

}  // namespace telemetry
