#include "quorvSnapshotMirror/entityIndex.h"

#include <algorithm>
#include <cstring>

namespace telemetry {

namespace {

TlmTimePoint FromSeconds(int64_t seconds) {
  return TlmTimePoint(std::chrono::seconds(seconds));
}

bool IsInactive(const TrackerEvent& event) {
  const auto& data = event.GetData();
  return data && data->GetEntityState() == EntityActiveState::Inactive;
}

}  // namespace

TlmTimePoint EntitySystemNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

EventKey GetEventKey(const TrackerEvent& event) {
  const auto& data = event.GetData();
  if (!data) {
    return EventKey(false);
  }
  return data->GetKey(event.GetVersion(), event.GetPropertiesDescType());
}

EventKeyType GetEventKeyType(const TrackerEvent& event) {
  const auto& data = event.GetData();
  if (!data) {
    return EventKeyType::None;
  }
  return data->GetKeyType(event.GetVersion(), event.GetPropertiesDescType());
}

EntityIndexEntry::EntityIndexEntry(const TrackerEvent& event, uint64_t checksum, TlmTimePoint now)
    : m_key(GetEventKey(event)), m_checksum(checksum), m_updated(now), m_raised(now) {
  if (IsInactive(event)) {
    m_deleted = now;
  }
}

EntityIndexEntry::EntityIndexEntry(EventKey key, uint64_t checksum, int64_t updatedSeconds,
                                   int64_t raisedSeconds, std::optional<int64_t> deletedSeconds)
    : m_key(std::move(key)),
      m_checksum(checksum),
      m_updated(FromSeconds(updatedSeconds)),
      m_raised(FromSeconds(raisedSeconds)) {
  if (deletedSeconds) {
    m_deleted = FromSeconds(*deletedSeconds);
  }
}

bool EntityKeyLess::operator()(const _TlmUuid& a, const _TlmUuid& b) const noexcept {
  return std::memcmp(&a, &b, sizeof(_TlmUuid)) < 0;
}

bool EntityKeyLess::operator()(const quelt::PlatformString& a,
                               const quelt::PlatformString& b) const noexcept {
  return std::string_view(a) < std::string_view(b);
}

bool EntityKeyLess::operator()(const _NetPhysicalAddress& a,
                               const _NetPhysicalAddress& b) const noexcept {
  if (a.m_length != b.m_length) {
    return a.m_length < b.m_length;
  }
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

EntityIndexMap::EntityIndexMap(EventKeyType keyType, std::optional<TlmTimePoint> synced,
                               uint32_t purgePeriodMin, uint32_t syncPeriodMin, EntityClock clock)
    : m_keyType(keyType),
      m_purgePeriod(purgePeriodMin),
      m_syncPeriod(syncPeriodMin),
      m_synced(synced),
      m_clock(clock ? std::move(clock) : EntityClock(&EntitySystemNow)) {
  TlmTimePoint now = Now();
  m_oldestRaised = now;
  m_oldestUpdated = now;
  m_lastUpdate = now;
}

std::unique_ptr<EntityIndexMap> EntityIndexMap::Create(EventKeyType keyType,
                                                       std::optional<TlmTimePoint> synced,
                                                       uint32_t purgePeriodMin,
                                                       uint32_t syncPeriodMin, EntityClock clock) {
  switch (keyType) {
    case EventKeyType::Uuid:
      return std::make_unique<EntityIndexMapImpl<_TlmUuid>>(keyType, synced, purgePeriodMin,
                                                            syncPeriodMin, std::move(clock));
    case EventKeyType::Text:
      return std::make_unique<EntityIndexMapImpl<quelt::PlatformString>>(
          keyType, synced, purgePeriodMin, syncPeriodMin, std::move(clock));
    case EventKeyType::PhysicalAddress:
      return std::make_unique<EntityIndexMapImpl<_NetPhysicalAddress>>(
          keyType, synced, purgePeriodMin, syncPeriodMin, std::move(clock));
    case EventKeyType::None:
      break;
  }
  return nullptr;
}

bool EntityIndexMap::Update(const TrackerEvent& event, uint64_t checksum) {
  if (!Decide(event, checksum)) {
    return false;
  }
  Commit(event, checksum);
  return true;
}

bool EntityIndexMap::IsPurgeDue(TlmTimePoint raised) const {
  TlmTimePoint now = Now();
  return now > raised && now - raised > m_purgePeriod;
}

std::optional<bool> EntityIndexMap::DecideSync(const TrackerEvent& event) {
  TlmTimePoint now = Now();
  m_dirty = true;
  m_lastUpdate = now;
  TlmEventType type = event.GetEventType();
  if (m_syncing && type == TlmEventType::SubscribeComplete) {
    m_syncing = false;
    m_synced = now;
    return std::nullopt;
  }
  if (type == TlmEventType::Delta) {
    return false;
  }
  if (type != TlmEventType::StateSync) {
    return std::nullopt;
  }
  if (m_syncing) {
    return true;
  }
  // A clock set back before the last sync, like a sync period that ran out, starts a full sync.
  if (m_synced && now >= *m_synced && now - *m_synced <= m_syncPeriod) {
    return false;
  }
  m_syncing = true;
  return true;
}

template <typename K>
void EntityIndexMapImpl<K>::Insert(EntityIndexEntry&& entry) {
  const K* key = std::get_if<K>(&entry.m_key);
  if (!key) {
    return;
  }
  m_entries.erase(*key);
  if (IsPurgeDue(entry.m_raised)) {
    m_dirty = true;
    return;
  }
  m_oldestRaised = std::min(m_oldestRaised, entry.m_raised);
  m_oldestUpdated = std::min(m_oldestUpdated, entry.m_updated);
  K stored = *key;
  m_entries.insert_or_assign(std::move(stored), std::move(entry));
}

template <typename K>
bool EntityIndexMapImpl<K>::Decide(const TrackerEvent& event, uint64_t checksum) {
  std::optional<bool> force = DecideSync(event);
  if (!force) {
    return false;
  }
  EventKey key = GetEventKey(event);
  const K* typed = std::get_if<K>(&key);
  if (!typed) {
    return true;
  }
  auto found = m_entries.find(*typed);
  if (found != m_entries.end()) {
    // Reported now, whether or not it is delivered.
    found->second.m_raised = Now();
  }
  const bool inactive = IsInactive(event);
  // What is being written now counts before what was written last; a full sync too is
  // served by a write of the same content under way.
  if (auto pending = m_pending.find(*typed); pending != m_pending.end()) {
    std::vector<Pending>& holds = pending->second;
    std::erase_if(holds, [](const Pending& hold) { return hold.alive.expired(); });
    if (!holds.empty()) {
      const Pending& last = holds.back();
      return inactive ? !last.deleted : last.deleted || last.checksum != checksum;
    }
    m_pending.erase(pending);
  }
  if (*force) {
    return true;
  }
  if (found == m_entries.end()) {
    return true;
  }
  const EntityIndexEntry& entry = found->second;
  if (inactive) {
    return !entry.m_deleted;
  }
  return entry.m_deleted || entry.m_checksum != checksum;
}

template <typename K>
void EntityIndexMapImpl<K>::Hold(const std::shared_ptr<TrackerEvent>& event, uint64_t checksum) {
  if (!event) {
    return;
  }
  EventKey key = GetEventKey(*event);
  const K* typed = std::get_if<K>(&key);
  if (!typed) {
    return;
  }
  const bool deleted = IsInactive(*event);
  K stored = *typed;
  std::vector<Pending>& holds = m_pending[std::move(stored)];
  std::erase_if(holds, [](const Pending& hold) { return hold.alive.expired(); });
  holds.push_back(Pending{event.get(), event, deleted ? 0 : checksum, deleted});
}

template <typename K>
void EntityIndexMapImpl<K>::Release(const TrackerEvent& event) {
  EventKey key = GetEventKey(event);
  if (const K* typed = std::get_if<K>(&key)) {
    EndHold(*typed, event);
  }
}

template <typename K>
void EntityIndexMapImpl<K>::EndHold(const K& key, const TrackerEvent& event) {
  auto pending = m_pending.find(key);
  if (pending == m_pending.end()) {
    return;
  }
  std::vector<Pending>& holds = pending->second;
  auto held = std::find_if(holds.begin(), holds.end(), [&](const Pending& hold) {
    return hold.event == &event && !hold.alive.expired();
  });
  if (held != holds.end()) {
    holds.erase(held);
  }
  std::erase_if(holds, [](const Pending& hold) { return hold.alive.expired(); });
  if (holds.empty()) {
    m_pending.erase(pending);
  }
}

template <typename K>
void EntityIndexMapImpl<K>::Commit(const TrackerEvent& event, uint64_t checksum) {
  EventKey key = GetEventKey(event);
  const K* typed = std::get_if<K>(&key);
  if (!typed) {
    return;
  }
  EndHold(*typed, event);
  TlmTimePoint now = Now();
  m_dirty = true;
  auto found = m_entries.find(*typed);
  if (found == m_entries.end()) {
    K stored = *typed;
    m_entries.emplace(std::move(stored), EntityIndexEntry(event, checksum, now));
    return;
  }
  EntityIndexEntry& entry = found->second;
  entry.m_updated = now;
  entry.m_raised = now;
  if (IsInactive(event)) {
    entry.m_checksum = 0;
    entry.m_deleted = now;
  } else {
    entry.m_checksum = checksum;
    entry.m_deleted.reset();
  }
}

template <typename K>
size_t EntityIndexMapImpl<K>::PendingSize() const {
  return static_cast<size_t>(
      std::count_if(m_pending.begin(), m_pending.end(), [](const auto& pending) {
        return std::any_of(pending.second.begin(), pending.second.end(),
                           [](const Pending& hold) { return !hold.alive.expired(); });
      }));
}

template <typename K>
void EntityIndexMapImpl<K>::Purge() {
  TlmTimePoint now = Now();
  std::optional<TlmTimePoint> oldestRaised;
  std::optional<TlmTimePoint> oldestUpdated;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    const EntityIndexEntry& entry = it->second;
    if (IsPurgeDue(entry.m_raised)) {
      it = m_entries.erase(it);
      m_dirty = true;
      continue;
    }
    oldestRaised = oldestRaised ? std::min(*oldestRaised, entry.m_raised) : entry.m_raised;
    oldestUpdated = oldestUpdated ? std::min(*oldestUpdated, entry.m_updated) : entry.m_updated;
    ++it;
  }
  m_oldestRaised = oldestRaised.value_or(now);
  m_oldestUpdated = oldestUpdated.value_or(now);
}

template <typename K>
std::vector<EntityIndexEntry> EntityIndexMapImpl<K>::CopyIndex() const {
  std::vector<EntityIndexEntry> entries;
  entries.reserve(m_entries.size());
  for (const auto& [key, entry] : m_entries) {
    entries.push_back(entry);
  }
  return entries;
}

template class EntityIndexMapImpl<_TlmUuid>;
template class EntityIndexMapImpl<quelt::PlatformString>;
template class EntityIndexMapImpl<_NetPhysicalAddress>;

}  // namespace telemetry
