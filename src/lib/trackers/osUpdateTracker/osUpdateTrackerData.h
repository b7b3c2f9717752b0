// The data of the operating-system update tracker's events, of the category "os_updates":
// "Patch Install" and "Patch Uninstall".
//
// Contract:
//  - The tracker makes an object with the current time, the status "unknown" and every value
//    absent, fills it (status, title, revision number, time) and then raises it; from then on
//    it is never changed and forwarders read it from any thread.
//  - Each class has one version of its client API table and one of its analytics table, built
//    during static initialisation, with the same rows; the analytics rows carry their type
//    codes, and the flag, true for "event_status" only.
//  - The system values, the transaction id, the duration, the guid and the error are declared
//    but nothing on macOS fills them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"

namespace telemetry {

class OSUpdateEventData : public EventData {
 public:
  using DurationMillis = std::chrono::duration<int64_t, std::milli>;

  // Before the event is raised only.
  void SetTitle(quelt::PlatformString title) { m_title = std::move(title); }
  void SetRevisionNumber(quelt::PlatformString revision) { m_revisionNumber = std::move(revision); }
  void SetTriggerTime(TlmTimePoint time) { m_triggerTime = time; }

 protected:
  std::optional<quelt::PlatformString> m_title;
  std::optional<quelt::PlatformString> m_processor;
  std::optional<uint64_t> m_physicalMemoryBytes;
  std::optional<quelt::PlatformString> m_systemType;
  std::optional<uint64_t> m_transactionId;
  std::optional<DurationMillis> m_durationMillis;
  std::optional<quelt::PlatformString> m_revisionNumber;
};

class InstallData : public EventDataImpl<InstallData, OSUpdateEventData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

 private:
  static PropertyTable Tables(bool quorv);

  std::optional<_TlmUuid> m_guid;
};

class UninstallData : public EventDataImpl<UninstallData, OSUpdateEventData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

 private:
  static PropertyTable Tables(bool quorv);

  std::optional<quelt::PlatformString> m_error;
};

}  // namespace telemetry
