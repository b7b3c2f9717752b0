// Event data of the snapshot mirror tests: one snapshot entity per key kind, a plain event and
// an entity without a key, each stamped with its tracker name and descriptor without a tracker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/trackerEvent.h"

namespace telemetry::testing {

using quelt::PlatformString;

// A data class whose constructor stamps the tracker name and the descriptor, as
// `Tracker::MakeEventData` would.
template <typename Derived>
class StampedData : public EventDataImpl<Derived> {
 public:
  explicit StampedData(const EventDescriptor& desc, PlatformString tracker) {
    this->m_eventDesc = &desc;
    this->m_trackerName = std::move(tracker);
  }
};

// Keyed by text.
class TextEntity : public StampedData<TextEntity> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
  static const EventDescriptor s_desc;

  TextEntity(PlatformString name, int32_t value, PlatformString tracker = "TrackerA")
      : StampedData(s_desc, std::move(tracker)), m_name(std::move(name)), m_value(value) {}

  EventKeyType GetKeyType(unsigned, PropertiesDescType) const override {
    return EventKeyType::Text;
  }
  EventKey GetKey(unsigned, PropertiesDescType) const override { return EventKey(m_name); }

  PlatformString m_name;
  int32_t m_value;
};

// Keyed by identifier; its first byte is `id`.
class UuidEntity : public StampedData<UuidEntity> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
  static const EventDescriptor s_desc;

  UuidEntity(uint8_t id, PlatformString label, PlatformString tracker = "TrackerA")
      : StampedData(s_desc, std::move(tracker)), m_label(std::move(label)) {
    // Little-endian: `id` is the first byte in memory.
    m_id.Data1 = id;
  }

  EventKeyType GetKeyType(unsigned, PropertiesDescType) const override {
    return EventKeyType::Uuid;
  }
  EventKey GetKey(unsigned, PropertiesDescType) const override { return EventKey(m_id); }

  _TlmUuid m_id;
  PlatformString m_label;
};

// Keyed by physical address.
class AddressEntity : public StampedData<AddressEntity> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
  static const EventDescriptor s_desc;

  AddressEntity(std::initializer_list<uint8_t> bytes, uint32_t speed,
                PlatformString tracker = "TrackerB")
      : StampedData(s_desc, std::move(tracker)), m_speed(speed) {
    m_address.m_length = bytes.size();
    std::copy(bytes.begin(), bytes.end(), m_address.m_address.begin());
  }

  EventKeyType GetKeyType(unsigned, PropertiesDescType) const override {
    return EventKeyType::PhysicalAddress;
  }
  EventKey GetKey(unsigned, PropertiesDescType) const override { return EventKey(m_address); }

  _NetPhysicalAddress m_address;
  uint32_t m_speed;
};

// A plain event (kind 2).
class PlainEvent : public StampedData<PlainEvent> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
  static const EventDescriptor s_desc;

  explicit PlainEvent(PlatformString text, PlatformString tracker = "TrackerA")
      : StampedData(s_desc, std::move(tracker)), m_text(std::move(text)) {}

  PlatformString m_text;
};

// A snapshot entity whose data announces no key.
class KeylessEntity : public StampedData<KeylessEntity> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
  static const EventDescriptor s_desc;

  KeylessEntity() : StampedData(s_desc, "TrackerA") {}

  int32_t m_value = 1;
};

inline const PropertyTable TextEntity::s_apiPropertyDescs;
inline const PropertyTable TextEntity::s_quorvPropertyDescs =
    PropertyVersions(1, {Property<&TextEntity::m_name>("name").Quorv(10),
                         Property<&TextEntity::m_value>("value").Quorv(11)});
inline const EventDescriptor TextEntity::s_desc =
    MakeEventDescriptor<TextEntity>("text_entity", EventKind::SnapshotEntity, "texts");

inline const PropertyTable UuidEntity::s_apiPropertyDescs;
inline const PropertyTable UuidEntity::s_quorvPropertyDescs =
    PropertyVersions(1, {Property<&UuidEntity::m_label>("label").Quorv(10)});
inline const EventDescriptor UuidEntity::s_desc =
    MakeEventDescriptor<UuidEntity>("uuid_entity", EventKind::SnapshotEntity, "ids");

inline const PropertyTable AddressEntity::s_apiPropertyDescs;
inline const PropertyTable AddressEntity::s_quorvPropertyDescs =
    PropertyVersions(1, {Property<&AddressEntity::m_speed>("speed").Quorv(11)});
inline const EventDescriptor AddressEntity::s_desc =
    MakeEventDescriptor<AddressEntity>("address_entity", EventKind::SnapshotEntity, "adapters");

inline const PropertyTable PlainEvent::s_apiPropertyDescs;
inline const PropertyTable PlainEvent::s_quorvPropertyDescs =
    PropertyVersions(1, {Property<&PlainEvent::m_text>("text").Quorv(10)});
inline const EventDescriptor PlainEvent::s_desc =
    MakeEventDescriptor<PlainEvent>("plain_event", EventKind::Event, "plain");

inline const PropertyTable KeylessEntity::s_apiPropertyDescs;
inline const PropertyTable KeylessEntity::s_quorvPropertyDescs =
    PropertyVersions(1, {Property<&KeylessEntity::m_value>("value").Quorv(11)});
inline const EventDescriptor KeylessEntity::s_desc =
    MakeEventDescriptor<KeylessEntity>("keyless_entity", EventKind::SnapshotEntity, "none");

// A data event of the analytics table, version 1.
template <typename Data>
std::shared_ptr<TrackerEvent> MakeEvent(TlmEventType type, std::shared_ptr<Data> data) {
  return std::make_shared<TrackerEvent>(type, 1, PropertiesDescType::Quorv, std::move(data));
}

inline std::shared_ptr<TrackerEvent> Delta(std::shared_ptr<EventData> data) {
  return MakeEvent(TlmEventType::Delta, std::move(data));
}
inline std::shared_ptr<TrackerEvent> Sync(std::shared_ptr<EventData> data) {
  return MakeEvent(TlmEventType::StateSync, std::move(data));
}
inline std::shared_ptr<TrackerEvent> Control(TlmEventType type,
                                             PlatformString tracker = "TrackerA") {
  return std::make_shared<TrackerEvent>(type, std::move(tracker));
}

inline std::shared_ptr<EventData> Text(const char* name, int32_t value,
                                       EntityActiveState state = EntityActiveState::Active,
                                       const char* tracker = "TrackerA") {
  auto data = std::make_shared<TextEntity>(name, value, tracker);
  data->SetEntityState(state);
  return data;
}

// A manual clock for indexes and mirrors; any thread may read it while the test moves it.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> m_micros =
      std::make_shared<std::atomic<int64_t>>(int64_t{1'800'000'000} * 1'000'000);

  EntityClock Function() const {
    return [micros = m_micros] { return TlmTimePoint(std::chrono::microseconds(micros->load())); };
  }
  TlmTimePoint Now() const { return TlmTimePoint(std::chrono::microseconds(m_micros->load())); }
  void Advance(std::chrono::microseconds by) const { m_micros->fetch_add(by.count()); }
  void Set(TlmTimePoint time) const { m_micros->store(time.time_since_epoch().count()); }
};

}  // namespace telemetry::testing
