/*
 * Joins an event's payload to the versioned lists that describe its fields, and wraps both in an
 * event that can also carry no payload. Property rows are expanded once into a list per version;
 * an event later picks its list by the version and table type it was built with. Control events
 * have only a type and tracker name, so accessors that need a payload throw for them, while the
 * name getters return text in both cases.
 */
#include <cstring>
#include <stdexcept>

#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/trackerEvent.h"

namespace telemetry {

// ---- Property helpers ----

uint64_t TlmHash(const _TlmUuid& id) noexcept {
  // Hashes the bytes as they lie in memory, so the integer fields enter in host byte order. The
  // assertion keeps the copy at exactly 16 bytes.
  uint8_t bytes[16];
  static_assert(sizeof(bytes) == sizeof(id));
  std::memcpy(bytes, &id, sizeof(bytes));
  return Fnv1a64(bytes, sizeof(bytes));
}

uint64_t TlmHash(const _NetPhysicalAddress& address) noexcept {
  return Fnv1a64(address.begin(), static_cast<size_t>(address.end() - address.begin()));
}

// Lists are cumulative and keep row order: with a count of 2, a row since 1 lands in both lists
// and a row since 2 only in the second.
PropertyTable PropertyVersions(unsigned count, std::initializer_list<PropertyRow> rows) {
  PropertyTable table(count);
  for (unsigned version = 1; version <= count; ++version) {
    PropertyList& list = table[version - 1];
    for (const PropertyRow& row : rows) {
      if (row.m_since <= version) {
        list.push_back(row.m_property);
      }
    }
  }
  return table;
}

// ---- Event data ----

const PropertyList& EventData::SelectVersion(const PropertyTable& table, unsigned version,
                                             const char* what) {
  // Versions start at 1; without the zero test, version - 1 would wrap around.
  if (version == 0 || version > table.size()) {
    throw std::out_of_range(what);
  }
  return table[version - 1];
}

uint32_t EventData::GetPropertyDescsCount(PropertiesDescType type) const {
  return type == PropertiesDescType::Api ? GetApiPropertyDescsCount()
                                         : GetQuorvPropertyDescsCount();
}

const PropertyTable& EventData::GetPropertyDescs(PropertiesDescType type) const {
  return type == PropertiesDescType::Api ? GetApiPropertyDescs() : GetQuorvPropertyDescs();
}

const PropertyList& EventData::GetPropertiesDesc(unsigned version, PropertiesDescType type) const {
  return type == PropertiesDescType::Api ? GetApiPropertiesDesc(version)
                                         : GetQuorvPropertiesDesc(version);
}

EventKeyType EventData::GetKeyType(unsigned, PropertiesDescType) const {
  return EventKeyType::None;
}

EventKey EventData::GetKey(unsigned, PropertiesDescType) const {
  return EventKey(false);
}

// ---- Tracker events ----

namespace {

TlmTimePoint WallNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

const quelt::PlatformString& EmptyText() {
  static const quelt::PlatformString s_empty;
  return s_empty;
}

}  // namespace

// The data type is read from m_data because the parameter has already been moved from, so m_data
// must be declared before m_dataType.
TrackerEvent::TrackerEvent(TlmEventType type, uint32_t version, PropertiesDescType table,
                           std::shared_ptr<const EventData> data, std::optional<_TlmUuid> eventId)
    : m_eventType(type),
      m_created(std::chrono::steady_clock::now()),
      m_version(version),
      m_propertiesDescType(table),
      m_data(std::move(data)),
      m_dataType(m_data ? &m_data->GetTypeId() : &typeid(EventData)),
      m_createdWall(WallNow()),
      m_eventId(eventId) {}

TrackerEvent::TrackerEvent(TlmEventType type, quelt::PlatformString trackerName)
    : m_eventType(type),
      m_trackerName(std::move(trackerName)),
      m_created(std::chrono::steady_clock::now()),
      m_dataType(&typeid(EventData)),
      m_createdWall(WallNow()) {}

const quelt::PlatformString& TrackerEvent::GetTrackerName() const {
  return m_data ? m_data->GetTrackerName() : m_trackerName;
}

// A missing payload or descriptor gives empty text here, whereas GetEventDesc throws.
const quelt::PlatformString& TrackerEvent::GetEventName() const {
  if (m_data && m_data->GetEventDesc()) {
    return m_data->GetEventDesc()->m_name;
  }
  return EmptyText();
}

const EventDescriptor& TrackerEvent::GetEventDesc() const {
  if (!m_data || !m_data->GetEventDesc()) {
    throw std::logic_error("GetEventDesc called for non data event");
  }
  return *m_data->GetEventDesc();
}

const PropertyList& TrackerEvent::GetProperties() const {
  if (!m_data) {
    throw std::logic_error("GetProperties called for non data event");
  }
  return m_data->GetPropertiesDesc(m_version, m_propertiesDescType);
}

// Copies the pointer under the lock, so the caller's text survives later changes to the cache. It
// is null until JSON has been made.
TrackerEvent::JsonText TrackerEvent::GetCachedJsonData() const {
  std::lock_guard<std::mutex> lock(m_jsonMutex);
  return m_json;
}

// Creation times, payload values and cached JSON are ignored. Two absent event ids count as equal.
bool operator==(const TrackerEvent& a, const TrackerEvent& b) {
  if (a.m_eventType != b.m_eventType) {
    return false;
  }
  if (!a.IsDataEvent()) {
    return a.GetTrackerName() == b.GetTrackerName();
  }
  return a.GetTrackerName() == b.GetTrackerName() && a.GetEventName() == b.GetEventName() &&
         a.m_version == b.m_version && a.m_propertiesDescType == b.m_propertiesDescType &&
         a.m_eventId == b.m_eventId;
}

}  // namespace telemetry
