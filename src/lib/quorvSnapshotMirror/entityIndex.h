// Entity indexes: what a forwarder has already delivered of the snapshot entities of one
// (tracker, event).
//
// A snapshot event describes the current state of one entity and is raised again and again,
// also when nothing changed. An index remembers, per entity key, the checksum of the content
// last delivered, when it was last delivered ("updated") and last reported ("raised"), and
// whether it was delivered as deleted; for each new snapshot it decides whether it must be
// delivered. Once per sync period the state-sync events of one subscription answer are all
// delivered (a full sync), whatever their checksums.
//
// Deciding and recording are two steps (rule 2), so that an entity counts as delivered only
// once its record has really been written:
//  1. `Decide(event, checksum)` answers true (deliver) or false (drop). It keeps the sync
//     bookkeeping and refreshes "raised" of a known entity, but records no delivery.
//  2. `Commit(event, checksum)` records the delivery of an event that `Decide` let through:
//     the entity's checksum, "updated", "raised" and "deleted" take the event's values (an
//     inactive entity is recorded as deleted, with checksum 0). An event that was decided
//     but never committed leaves the entity as it was, so its next report is delivered again.
//  3. `Update` is `Decide` followed, when it answers true, by `Commit`.
//  4. Between the two steps an event let through may be held as pending (`Hold`): until it is
//     committed or released (`Release`, its write did not complete), `Decide` judges the
//     entity's next events against the content last held rather than the content last
//     committed, so that an identical report that comes while the first is still being
//     written is dropped, and a changed one is delivered. A hold is the event itself: it ends
//     at `Commit` or `Release` of that event, or when the event is freed. Holds are not
//     stored in mirror files. A full sync, too, drops a report whose content is being written
//     already, and delivers every other.
//
// Threads: an index has no lock of its own; its owner (the snapshot mirror) calls every
// operation under its lock. Time is read from the index's clock (the system clock unless a
// test gives another); periods are whole minutes, compared in microseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tracker/eventTypes.h"
#include "tracker/trackerEvent.h"

namespace telemetry {

// The source of "now" of an index: system-clock time in microseconds.
using EntityClock = std::function<TlmTimePoint()>;

// The system clock, truncated to microseconds.
TlmTimePoint EntitySystemNow();

// combine(seed, v) = seed ^ (v + 0x9e3779b9 + (seed << 6) + (seed >> 2)), wrapping.
constexpr uint64_t CombineHash(uint64_t seed, uint64_t value) noexcept {
  return seed ^ (value + 0x9e3779b9ull + (seed << 6) + (seed >> 2));
}

// One entity of an index.
struct EntityIndexEntry {
  EntityIndexEntry() = default;
  // From a delivered event: the key of its data (the "no key" alternative without data),
  // updated = raised = now, deleted = now when the entity is inactive.
  EntityIndexEntry(const TrackerEvent& event, uint64_t checksum, TlmTimePoint now);
  // From stored values, times in whole seconds since the Unix epoch.
  EntityIndexEntry(EventKey key, uint64_t checksum, int64_t updatedSeconds, int64_t raisedSeconds,
                   std::optional<int64_t> deletedSeconds);

  EventKey m_key{false};
  uint64_t m_checksum = 0;  // 0 for a deleted entity
  TlmTimePoint m_updated{};
  TlmTimePoint m_raised{};
  std::optional<TlmTimePoint> m_deleted;
};

// The key of the event's data for the event's version and table; the "no key" alternative
// for a control event.
EventKey GetEventKey(const TrackerEvent& event);
// The key type the event's data announces; None for a control event.
EventKeyType GetEventKeyType(const TrackerEvent& event);

class EntityIndexMap {
 public:
  // A new, empty index of `keyType` (Uuid, Text or PhysicalAddress; null for None): oldest
  // times and last update now, not dirty, not syncing.
  static std::unique_ptr<EntityIndexMap> Create(EventKeyType keyType,
                                                std::optional<TlmTimePoint> synced,
                                                uint32_t purgePeriodMin, uint32_t syncPeriodMin,
                                                EntityClock clock = {});

  virtual ~EntityIndexMap() = default;
  EntityIndexMap(const EntityIndexMap&) = delete;
  EntityIndexMap& operator=(const EntityIndexMap&) = delete;

  // Adds a stored entry (reading a mirror file): an entry with the same key is replaced; an
  // entry whose last report is older than the purge period is left out (and the index made
  // dirty). An entry of another key kind is ignored.
  virtual void Insert(EntityIndexEntry&& entry) = 0;
  // Rule 1. An event whose key is of another kind than the index's is delivered and not
  // looked at.
  virtual bool Decide(const TrackerEvent& event, uint64_t checksum) = 0;
  // Rule 2; nothing for an event without a key of the index's kind.
  virtual void Commit(const TrackerEvent& event, uint64_t checksum) = 0;
  // Rule 3.
  bool Update(const TrackerEvent& event, uint64_t checksum);
  // Rule 4; nothing for an event without a key of the index's kind. `Commit` ends the hold of
  // the event it records.
  virtual void Hold(const std::shared_ptr<TrackerEvent>& event, uint64_t checksum) = 0;
  virtual void Release(const TrackerEvent& event) = 0;
  // Entities with a hold.
  virtual size_t PendingSize() const = 0;
  // Removes every entry not reported for longer than the purge period.
  virtual void Purge() = 0;
  // Copies of all entries, in key order.
  virtual std::vector<EntityIndexEntry> CopyIndex() const = 0;
  virtual size_t Size() const = 0;

  // An entry's last report is older than the purge period.
  bool IsPurgeDue(TlmTimePoint raised) const;
  // Some entry may be due for purging (judged by the oldest "raised").
  bool IsPurgeDue() const { return IsPurgeDue(m_oldestRaised); }
  TlmTimePoint Now() const { return m_clock(); }

  // Read and set directly by the mirror and the mirror files.
  const EventKeyType m_keyType;
  const std::chrono::minutes m_purgePeriod;
  const std::chrono::minutes m_syncPeriod;
  TlmTimePoint m_oldestRaised;
  TlmTimePoint m_oldestUpdated;
  bool m_dirty = false;
  TlmTimePoint m_lastUpdate;
  std::optional<TlmTimePoint> m_synced;
  bool m_syncing = false;

 protected:
  EntityIndexMap(EventKeyType keyType, std::optional<TlmTimePoint> synced, uint32_t purgePeriodMin,
                 uint32_t syncPeriodMin, EntityClock clock);

  // Steps of `Decide` that do not depend on the key: the sync bookkeeping. Gives nothing when
  // the event is dropped whatever its entity, else whether the delivery is forced.
  std::optional<bool> DecideSync(const TrackerEvent& event);

 private:
  const EntityClock m_clock;
};

// Ordering of the keys of one kind.
struct EntityKeyLess {
  bool operator()(const _TlmUuid& a, const _TlmUuid& b) const noexcept;
  bool operator()(const quelt::PlatformString& a, const quelt::PlatformString& b) const noexcept;
  bool operator()(const _NetPhysicalAddress& a, const _NetPhysicalAddress& b) const noexcept;
};

// The index over keys of type `K` (`_TlmUuid`, `quelt::PlatformString` or
// `_NetPhysicalAddress`).
template <typename K>
class EntityIndexMapImpl final : public EntityIndexMap {
 public:
  EntityIndexMapImpl(EventKeyType keyType, std::optional<TlmTimePoint> synced,
                     uint32_t purgePeriodMin, uint32_t syncPeriodMin, EntityClock clock)
      : EntityIndexMap(keyType, synced, purgePeriodMin, syncPeriodMin, std::move(clock)) {}

  void Insert(EntityIndexEntry&& entry) override;
  bool Decide(const TrackerEvent& event, uint64_t checksum) override;
  void Commit(const TrackerEvent& event, uint64_t checksum) override;
  void Hold(const std::shared_ptr<TrackerEvent>& event, uint64_t checksum) override;
  void Release(const TrackerEvent& event) override;
  size_t PendingSize() const override;
  void Purge() override;
  std::vector<EntityIndexEntry> CopyIndex() const override;
  size_t Size() const override { return m_entries.size(); }

 private:
  // An event let through and not yet committed or released, with its content.
  struct Pending {
    const TrackerEvent* event;                // identifies the hold
    std::weak_ptr<const TrackerEvent> alive;  // a freed event holds nothing
    uint64_t checksum;                        // 0 for a delete
    bool deleted;
  };
  // Ends the hold of `event` of the entity `key`, and drops holds of freed events.
  void EndHold(const K& key, const TrackerEvent& event);

  std::map<K, EntityIndexEntry, EntityKeyLess> m_entries;
  // Per entity, in the order held.
  std::map<K, std::vector<Pending>, EntityKeyLess> m_pending;
};

extern template class EntityIndexMapImpl<_TlmUuid>;
extern template class EntityIndexMapImpl<quelt::PlatformString>;
extern template class EntityIndexMapImpl<_NetPhysicalAddress>;

}  // namespace telemetry
