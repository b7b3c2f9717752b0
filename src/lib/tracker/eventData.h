// Event descriptors and the base of every event data class.
//
// Contract:
//  - A tracker's descriptor table (`s_eventsDesc`, returned by `GetEventsDesc`) lists one
//    `EventDescriptor` per event type: its name, its data class, the function that returns the
//    data class's property tables, its kind, category and flags. Descriptor tables and property
//    tables are static, built before any tracker runs, never changed, read without locks.
//  - `EventData` is the polymorphic base of every event's data. A data object is made by
//    `Tracker::MakeEventData`, which stamps it with the tracker's name and its descriptor; once
//    raised it is shared by every event and forwarder that holds it and is never changed, so it
//    may be read from any thread.
//  - Versions are numbered from 1. Asking a data object for version 0 or a version above its
//    table's count throws `std::out_of_range` ("event properties version out of range" for the
//    client API table, "Quorv event properties version out of range" for the analytics table);
//    the tracker register keeps such versions out of subscriptions.
//  - A concrete data class derives from `EventDataImpl<Class, Base>`, defines its two static
//    tables `s_apiPropertyDescs` and `s_quorvPropertyDescs` (see "tracker/eventProperty.h")
//    and, for a snapshot entity, overrides `GetKeyType` and `GetKey`.
#pragma once

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <vector>

#include "base/platformString.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"

namespace telemetry {

// What an event describes.
enum class EventKind : uint32_t {
  SnapshotEntity = 1,  // the current state of an entity with a key
  Event = 2,           // something that happened
};

// Bits of `EventDescriptor::m_flags`.
enum class EventDescFlag : uint64_t {
  EnrolledUserEmail = 2,  // the enrolled user's e-mail address takes part in the event
  GroupPolicy = 4,        // a group-policy event; not interpreted by the daemon
};

struct EventDescriptor {
  using TableSelector = const PropertyTable& (*)(PropertiesDescType type);

  quelt::PlatformString m_name;
  const std::type_info* m_dataClass = nullptr;
  TableSelector m_tableSelector = nullptr;
  uint32_t m_kind = static_cast<uint32_t>(EventKind::Event);
  quelt::PlatformString m_category;
  uint64_t m_flags = 0;

  // The number of versions of the event for a table type.
  uint32_t GetVersionCount(PropertiesDescType type) const {
    return static_cast<uint32_t>(m_tableSelector(type).size());
  }
  bool IsSnapshotEntity() const {
    return m_kind == static_cast<uint32_t>(EventKind::SnapshotEntity);
  }
  bool HasFlag(EventDescFlag flag) const { return (m_flags & static_cast<uint64_t>(flag)) != 0; }
};

using EventDescriptorList = std::vector<EventDescriptor>;

class Tracker;

class EventData {
 public:
  EventData() : m_triggerTime(TlmTimeNow()) {}
  explicit EventData(TlmTimePoint triggerTime) : m_triggerTime(triggerTime) {}
  EventData(const EventData&) = default;
  EventData(EventData&&) = default;
  EventData& operator=(const EventData&) = default;
  EventData& operator=(EventData&&) = default;
  virtual ~EventData() = default;

  virtual uint32_t GetApiPropertyDescsCount() const = 0;
  virtual const PropertyTable& GetApiPropertyDescs() const = 0;
  virtual const PropertyList& GetApiPropertiesDesc(unsigned version) const = 0;
  virtual uint32_t GetQuorvPropertyDescsCount() const = 0;
  virtual const PropertyTable& GetQuorvPropertyDescs() const = 0;
  virtual const PropertyList& GetQuorvPropertiesDesc(unsigned version) const = 0;
  virtual const std::type_info& GetTypeId() const = 0;

  // Dispatch on the table type: the client API table for Api, the analytics table otherwise.
  virtual uint32_t GetPropertyDescsCount(PropertiesDescType type) const;
  virtual const PropertyTable& GetPropertyDescs(PropertiesDescType type) const;
  virtual const PropertyList& GetPropertiesDesc(unsigned version, PropertiesDescType type) const;

  // The key of the entity; the base has none (type 0, the boolean alternative holding false).
  virtual EventKeyType GetKeyType(unsigned version, PropertiesDescType type) const;
  virtual EventKey GetKey(unsigned version, PropertiesDescType type) const;

  TlmTimePoint GetTriggerTime() const { return m_triggerTime; }
  const quelt::PlatformString& GetTrackerName() const { return m_trackerName; }
  // The event's descriptor in its tracker's table; null until `MakeEventData` set it.
  const EventDescriptor* GetEventDesc() const { return m_eventDesc; }
  EntityActiveState GetEntityState() const { return m_entityState; }
  EventStatus GetEventStatus() const { return m_eventStatus; }

  // Set by the tracker before it raises the data, never afterwards.
  void SetEntityState(EntityActiveState state) { m_entityState = state; }
  void SetEventStatus(EventStatus status) { m_eventStatus = status; }

  // Version `version` of `table`; throws std::out_of_range with `what` when there is none.
  static const PropertyList& SelectVersion(const PropertyTable& table, unsigned version,
                                           const char* what);
  // A table row "event_status" reading the event status above, for the data classes that
  // list it.
  static PropertyRow EventStatusProperty();

 protected:
  TlmTimePoint m_triggerTime;
  quelt::PlatformString m_trackerName;
  const EventDescriptor* m_eventDesc = nullptr;
  EntityActiveState m_entityState = EntityActiveState::Active;
  EventStatus m_eventStatus = EventStatus::Unknown;

 private:
  friend class Tracker;
};

inline PropertyRow EventData::EventStatusProperty() {
  return Property<&EventData::m_eventStatus>("event_status");
}

// Implements the table operations of a data class `Derived` over its static tables
// `Derived::s_apiPropertyDescs` and `Derived::s_quorvPropertyDescs`. `Base` is `EventData` or
// an intermediate (abstract) data class; its constructors are inherited.
template <typename Derived, typename Base = EventData>
class EventDataImpl : public Base {
 public:
  using Base::Base;

  uint32_t GetApiPropertyDescsCount() const override {
    return static_cast<uint32_t>(Derived::s_apiPropertyDescs.size());
  }
  const PropertyTable& GetApiPropertyDescs() const override { return Derived::s_apiPropertyDescs; }
  const PropertyList& GetApiPropertiesDesc(unsigned version) const override {
    return EventData::SelectVersion(Derived::s_apiPropertyDescs, version,
                                    "event properties version out of range");
  }
  uint32_t GetQuorvPropertyDescsCount() const override {
    return static_cast<uint32_t>(Derived::s_quorvPropertyDescs.size());
  }
  const PropertyTable& GetQuorvPropertyDescs() const override {
    return Derived::s_quorvPropertyDescs;
  }
  const PropertyList& GetQuorvPropertiesDesc(unsigned version) const override {
    return EventData::SelectVersion(Derived::s_quorvPropertyDescs, version,
                                    "Quorv event properties version out of range");
  }
  const std::type_info& GetTypeId() const override { return typeid(*this); }

  // The table selector of a descriptor of this class.
  static const PropertyTable& SelectTables(PropertiesDescType type) {
    return type == PropertiesDescType::Api ? Derived::s_apiPropertyDescs
                                           : Derived::s_quorvPropertyDescs;
  }
};

// A descriptor of the event `name` carried by the data class `Data` (an `EventDataImpl`).
template <typename Data>
EventDescriptor MakeEventDescriptor(quelt::PlatformString name, EventKind kind,
                                    quelt::PlatformString category, uint64_t flags = 0) {
  return EventDescriptor{std::move(name),     &typeid(Data),
                         &Data::SelectTables, static_cast<uint32_t>(kind),
                         std::move(category), flags};
}

}  // namespace telemetry
