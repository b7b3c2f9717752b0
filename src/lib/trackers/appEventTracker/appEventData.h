// The data of the application event tracker's events: an application that hung, crashed,
// changed (installed, removed, updated) or stopped responding, and the two degradation events
// that are declared but never raised on this platform.
//
// Every field but the event status (EventData's) is optional: absent until the tracker sets
// it, and an absent field is left out of what forwarders write. Each class has one version of
// each table: the client API table is empty (clients receive these events without
// properties), the analytics table lists the fields with their type codes.
//
// Contract:
//  - An object is filled by one handler before it is raised and only read afterwards.
//  - The tables are built during static initialisation and are read-only.
//  - Asking for table version 0 or a version above 1 throws std::out_of_range (see
//    "tracker/eventData.h").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"

namespace telemetry {

using AppEventText = std::optional<quelt::PlatformString>;
using AppEventMillis = std::optional<std::chrono::duration<int64_t, std::milli>>;
using AppEventTime = std::optional<TlmTimePoint>;

// The fields of every application event.
class AppTrackerData : public EventData {
 public:
  using EventData::EventData;

  // The event's time (a crash's own time, when its report gives one).
  void SetTriggerTime(TlmTimePoint time) { m_triggerTime = time; }

  AppEventText m_application;
  AppEventText m_processor;
  std::optional<uint64_t> m_physicalMemoryBytes;
  AppEventText m_systemType;
  std::optional<bool> m_isLoadedFromTw;
  std::optional<_TlmUuid> m_twPackageId;
};

class AppHangData : public EventDataImpl<AppHangData, AppTrackerData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  AppEventText m_domain;
  AppEventText m_user;
  AppEventText m_pfn;
  AppEventText m_name;
  AppEventText m_publisher;
  AppEventText m_version;
  AppEventText m_locality;
  AppEventText m_appPath;
  AppEventMillis m_duration;
};

class AppCrashData : public EventDataImpl<AppCrashData, AppTrackerData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  AppEventText m_domain;
  AppEventText m_user;
  AppEventText m_pfn;
  AppEventText m_name;
  AppEventText m_publisher;
  AppEventText m_version;
  AppEventText m_locality;
  AppEventText m_appPath;
  AppEventTime m_appTimestamp;
  AppEventText m_module;
  AppEventText m_modulePath;
  AppEventText m_moduleVersion;
  AppEventTime m_moduleTimestamp;
  AppEventText m_exceptionCode;
  AppEventText m_exceptionOffset;
};

class AppChangeData : public EventDataImpl<AppChangeData, AppTrackerData> {
 public:
  AppChangeData(TlmTimePoint eventTime, EventStatus status) : EventDataImpl(eventTime) {
    SetEventStatus(status);
  }

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  AppEventText m_name;
  AppEventText m_method;
  AppEventText m_msiPath;
  AppEventText m_transactionId;
  AppEventMillis m_duration;
  AppEventText m_publisher;
  AppEventText m_version;
  AppEventText m_appPath;
};

class AppUnresponsiveData : public EventDataImpl<AppUnresponsiveData, AppTrackerData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  AppEventText m_pfn;
  AppEventText m_name;
  AppEventText m_publisher;
  AppEventText m_version;
  AppEventText m_locality;
  AppEventText m_appPath;
  AppEventText m_processId;
  AppEventText m_session;
  AppEventText m_user;
  AppEventText m_domain;
  AppEventTime m_unresponsiveTime;
  AppEventMillis m_duration;
};

// The fields of a start or shutdown that took too long because of an application.
class DegradationData : public AppTrackerData {
 public:
  AppEventText m_objectType;
  AppEventText m_appPath;
  AppEventText m_version;
  AppEventText m_name;
  AppEventText m_publisher;
  AppEventText m_appVendor;
  AppEventMillis m_duration;
  AppEventMillis m_loadDegradationTime;
};

class BootDegradationData : public EventDataImpl<BootDegradationData, DegradationData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

class ShutdownDegradationData : public EventDataImpl<ShutdownDegradationData, DegradationData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

}  // namespace telemetry
