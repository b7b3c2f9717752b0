// One raised event on its way to the forwarders that subscribed to it.
//
// Contract:
//  - A data event (Delta, StateSync) carries the shared, immutable event data and the version
//    and property table that the subscription chose; a control event (SubscribeStart ...
//    UnsubscribeComplete) carries only its tracker's name.
//  - Events are held through shared pointers. Forwarders that asked for the same version and
//    table of one raise share one event, and so one JSON text: `GetJsonData` runs its producer
//    at most once successfully, under the event's own mutex, and hands every caller the same
//    text. Everything else of an event is fixed at construction and read without locks.
//  - `GetJsonData` never throws: a producer that fails or throws is reported as a status and
//    nothing is cached, so the next caller tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>

#include "base/expected.h"
#include "base/platformString.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventData.h"
#include "tracker/eventTypes.h"

namespace telemetry {

class TrackerEvent {
 public:
  using JsonText = std::shared_ptr<std::string>;
  using JsonResult = quelt::expected<JsonText, TlmStatus>;

  // A data event.
  TrackerEvent(TlmEventType type, uint32_t version, PropertiesDescType table,
               std::shared_ptr<const EventData> data, std::optional<_TlmUuid> eventId = {});
  // A control event.
  TrackerEvent(TlmEventType type, quelt::PlatformString trackerName);

  TrackerEvent(const TrackerEvent&) = delete;
  TrackerEvent& operator=(const TrackerEvent&) = delete;

  TlmEventType GetEventType() const { return m_eventType; }
  bool IsDataEvent() const { return IsDataEventType(m_eventType); }
  uint32_t GetVersion() const { return m_version; }
  PropertiesDescType GetPropertiesDescType() const { return m_propertiesDescType; }
  const std::shared_ptr<const EventData>& GetData() const { return m_data; }
  // The data's `GetTypeId()`, or `typeid(EventData)` for a control event.
  const std::type_info& GetDataType() const { return *m_dataType; }
  std::chrono::steady_clock::time_point GetCreatedTime() const { return m_created; }
  TlmTimePoint GetCreatedWallTime() const { return m_createdWall; }
  const std::optional<_TlmUuid>& GetEventId() const { return m_eventId; }

  // The data's tracker name for a data event, the event's own for a control event.
  const quelt::PlatformString& GetTrackerName() const;
  // The descriptor's event name; empty for a control event.
  const quelt::PlatformString& GetEventName() const;
  // The data's descriptor. Throws std::logic_error ("GetEventDesc called for non data event")
  // for a control event or data without a descriptor: check the event type first.
  const EventDescriptor& GetEventDesc() const;
  // The properties of the event's version and table; throws like `EventData::GetPropertiesDesc`.
  const PropertyList& GetProperties() const;

  // The event's JSON text: the cached text, or the text that `producer` (a callable returning
  // `JsonResult`) makes now, which is then cached. A producer error, a null text or an
  // exception out of the producer comes back as a status (an exception as Unexpected) and
  // nothing is cached. The producer runs under the event's mutex and must not call back into
  // this event.
  template <typename Producer>
  JsonResult GetJsonData(Producer&& producer) {
    std::lock_guard<std::mutex> lock(m_jsonMutex);
    if (m_json) {
      return m_json;
    }
    try {
      JsonResult made = producer();
      if (!made) {
        return made;
      }
      if (!*made) {
        return quelt::unexpected(TlmStatus::Unexpected);
      }
      m_json = *made;
      return m_json;
    } catch (...) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
  }

  // The cached JSON text, or null.
  JsonText GetCachedJsonData() const;

  // Equal event types, and for control events equal tracker names; for data events equal
  // tracker and event names, versions, tables and identifiers. Data values are not compared.
  friend bool operator==(const TrackerEvent& a, const TrackerEvent& b);

 private:
  TlmEventType m_eventType;
  quelt::PlatformString m_trackerName;
  std::chrono::steady_clock::time_point m_created;
  uint32_t m_version = 0;
  PropertiesDescType m_propertiesDescType = PropertiesDescType::Api;
  std::shared_ptr<const EventData> m_data;
  const std::type_info* m_dataType;
  mutable std::mutex m_jsonMutex;
  JsonText m_json;
  TlmTimePoint m_createdWall;
  std::optional<_TlmUuid> m_eventId;
};

}  // namespace telemetry
