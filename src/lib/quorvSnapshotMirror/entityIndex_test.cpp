#include "quorvSnapshotMirror/entityIndex.h"

#include <gtest/gtest.h>

#include "quorvSnapshotMirror/snapshotSerializer.h"
#include "quorvSnapshotMirror/snapshotTestData.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using testing::Control;
using testing::Delta;
using testing::ManualClock;
using testing::Sync;
using testing::Text;

constexpr uint32_t kPurgeMin = 1440;  // one day
constexpr uint32_t kSyncMin = 2880;   // two days

class EntityIndexTest : public ::testing::Test {
 protected:
  std::unique_ptr<EntityIndexMap> NewIndex(std::optional<TlmTimePoint> synced = {}) {
    return EntityIndexMap::Create(EventKeyType::Text, synced, kPurgeMin, kSyncMin,
                                  m_clock.Function());
  }

  ManualClock m_clock;
};

TEST_F(EntityIndexTest, DeliversAnEntityOnceUntilItsContentChanges) {
  auto index = NewIndex();
  EXPECT_TRUE(index->Update(*Delta(Text("disk0", 1)), 11));
  m_clock.Advance(5s);
  EXPECT_FALSE(index->Update(*Delta(Text("disk0", 1)), 11));
  auto entries = index->CopyIndex();
  ASSERT_EQ(entries.size(), 1u);
  // The drop refreshed only "raised".
  EXPECT_EQ(entries[0].m_raised - entries[0].m_updated, 5s);
  EXPECT_TRUE(index->Update(*Delta(Text("disk0", 2)), 12));
  EXPECT_EQ(index->CopyIndex()[0].m_checksum, 12u);
}

TEST_F(EntityIndexTest, InactiveReportsAreDeliveredOnceAndAnActiveReportRevivesTheEntity) {
  auto index = NewIndex();
  ASSERT_TRUE(index->Update(*Delta(Text("disk0", 1)), 11));
  EXPECT_TRUE(index->Update(*Delta(Text("disk0", 1, EntityActiveState::Inactive)), 11));
  auto entry = index->CopyIndex()[0];
  EXPECT_EQ(entry.m_checksum, 0u);
  EXPECT_TRUE(entry.m_deleted.has_value());
  EXPECT_FALSE(index->Update(*Delta(Text("disk0", 1, EntityActiveState::Inactive)), 11));
  EXPECT_TRUE(index->Update(*Delta(Text("disk0", 1)), 11));
  EXPECT_FALSE(index->CopyIndex()[0].m_deleted.has_value());

  // Unknown and inactive: delivered and stored as deleted.
  EXPECT_TRUE(index->Update(*Delta(Text("disk9", 1, EntityActiveState::Inactive)), 5));
  EXPECT_TRUE(index->CopyIndex()[1].m_deleted.has_value());
}

TEST_F(EntityIndexTest, AFullSyncDeliversEveryStateUntilSubscribeCompleteThenOnlyChanges) {
  auto index = NewIndex();
  ASSERT_TRUE(index->Update(*Delta(Text("disk0", 1)), 11));
  // A new index starts a full sync at its first state-sync event: unchanged entities too.
  EXPECT_TRUE(index->Update(*Sync(Text("disk0", 1)), 11));
  EXPECT_TRUE(index->m_syncing);
  EXPECT_TRUE(index->Update(*Sync(Text("disk0", 1)), 11));
  EXPECT_FALSE(index->Update(*Control(TlmEventType::SubscribeComplete), 0));
  EXPECT_FALSE(index->m_syncing);
  ASSERT_TRUE(index->m_synced.has_value());
  EXPECT_EQ(*index->m_synced, m_clock.Now());

  // Within the sync period state-sync events deliver only changes.
  m_clock.Advance(std::chrono::minutes(kSyncMin));
  EXPECT_FALSE(index->Update(*Sync(Text("disk0", 1)), 11));
  EXPECT_TRUE(index->Update(*Sync(Text("disk0", 2)), 12));
  // Once the period has run out the next answer is a full sync again.
  m_clock.Advance(1min);
  EXPECT_TRUE(index->Update(*Sync(Text("disk0", 2)), 12));
  EXPECT_TRUE(index->m_syncing);
}

TEST_F(EntityIndexTest, AClockSetBackBeforeTheLastSyncStartsAFullSync) {
  auto index = NewIndex(m_clock.Now() + 1h);
  ASSERT_TRUE(index->Update(*Delta(Text("disk0", 1)), 11));
  EXPECT_TRUE(index->Update(*Sync(Text("disk0", 1)), 11));
  EXPECT_TRUE(index->m_syncing);
}

TEST_F(EntityIndexTest, ControlEventsOtherThanAnEndOfSyncAreDroppedAndOnlyMakeTheIndexDirty) {
  auto index = NewIndex();
  for (TlmEventType type : {TlmEventType::SubscribeStart, TlmEventType::UnsubscribeStart,
                            TlmEventType::UnsubscribeComplete, TlmEventType::SubscribeComplete}) {
    index->m_dirty = false;
    EXPECT_FALSE(index->Update(*Control(type), 0)) << TlmEventTypeToString(type);
    EXPECT_TRUE(index->m_dirty);
  }
  EXPECT_FALSE(index->m_synced.has_value());
  EXPECT_EQ(index->Size(), 0u);
}

TEST_F(EntityIndexTest, ADecisionWithoutCommitLeavesTheEntityToBeDeliveredAgain) {
  auto index = NewIndex();
  auto first = Delta(Text("disk0", 1));
  EXPECT_TRUE(index->Decide(*first, 11));
  EXPECT_EQ(index->Size(), 0u);
  // The write failed: nothing was recorded, so the same content is delivered again.
  EXPECT_TRUE(index->Decide(*Delta(Text("disk0", 1)), 11));
  index->Commit(*first, 11);
  EXPECT_FALSE(index->Decide(*Delta(Text("disk0", 1)), 11));

  // A changed report that is not committed leaves the old checksum in place.
  EXPECT_TRUE(index->Decide(*Delta(Text("disk0", 2)), 12));
  EXPECT_EQ(index->CopyIndex()[0].m_checksum, 11u);
  EXPECT_TRUE(index->Decide(*Delta(Text("disk0", 2)), 12));
}

// What the snapshot mirror does for its owner: decide, and hold what it lets through.
bool DeliverAndHold(EntityIndexMap& index, const std::shared_ptr<TrackerEvent>& event,
                    uint64_t checksum) {
  if (!index.Decide(*event, checksum)) {
    return false;
  }
  index.Hold(event, checksum);
  return true;
}

TEST_F(EntityIndexTest, AReportWhoseWriteIsUnderWayStandsForItsEntityUntilCommittedOrReleased) {
  auto index = NewIndex();
  auto first = Delta(Text("disk0", 1));
  ASSERT_TRUE(DeliverAndHold(*index, first, 11));
  // The same content again before the first is written: it is being written already.
  EXPECT_FALSE(DeliverAndHold(*index, Delta(Text("disk0", 1)), 11));
  // Changed content is written, and from then on stands for the entity.
  auto changed = Delta(Text("disk0", 2));
  ASSERT_TRUE(DeliverAndHold(*index, changed, 12));
  EXPECT_FALSE(DeliverAndHold(*index, Delta(Text("disk0", 2)), 12));
  auto back = Delta(Text("disk0", 1));
  EXPECT_TRUE(DeliverAndHold(*index, back, 11)) << "changed back while both are written";
  EXPECT_EQ(index->Size(), 0u) << "nothing counts as written yet";

  index->Commit(*first, 11);
  EXPECT_EQ(index->CopyIndex()[0].m_checksum, 11u);
  // The last write failed: what is still under way (2) stands, so 1 is written after it.
  index->Release(*back);
  auto again = Delta(Text("disk0", 1));
  EXPECT_TRUE(DeliverAndHold(*index, again, 11));
  // Both failed: the entity is as last committed.
  index->Release(*changed);
  index->Release(*again);
  EXPECT_EQ(index->PendingSize(), 0u);
  EXPECT_FALSE(DeliverAndHold(*index, Delta(Text("disk0", 1)), 11));
  EXPECT_TRUE(DeliverAndHold(*index, Delta(Text("disk0", 2)), 12));

  // A new entity whose first write fails is written again at its next report.
  auto lost = Delta(Text("disk1", 1));
  ASSERT_TRUE(DeliverAndHold(*index, lost, 21));
  EXPECT_FALSE(DeliverAndHold(*index, Delta(Text("disk1", 1)), 21));
  index->Release(*lost);
  EXPECT_TRUE(DeliverAndHold(*index, Delta(Text("disk1", 1)), 21));
}

TEST_F(EntityIndexTest, HoldsEndWithTheirEventKeepDeletesApartAndGiveWayToAFullSync) {
  auto index = NewIndex();
  // An event freed without commit or release holds nothing.
  ASSERT_TRUE(DeliverAndHold(*index, Delta(Text("disk0", 1)), 11));
  EXPECT_TRUE(DeliverAndHold(*index, Delta(Text("disk0", 1)), 11));
  EXPECT_EQ(index->PendingSize(), 0u);

  // A delete under way: another delete is dropped, a revival is written.
  auto gone = Delta(Text("disk1", 1, EntityActiveState::Inactive));
  ASSERT_TRUE(DeliverAndHold(*index, gone, 21));
  EXPECT_FALSE(DeliverAndHold(*index, Delta(Text("disk1", 1, EntityActiveState::Inactive)), 21));
  auto revived = Delta(Text("disk1", 1));
  EXPECT_TRUE(DeliverAndHold(*index, revived, 21));
  index->Commit(*gone, 21);
  index->Commit(*revived, 21);
  EXPECT_EQ(index->PendingSize(), 0u);
  EXPECT_FALSE(index->CopyIndex()[0].m_deleted.has_value());

  // A full sync delivers every state but one whose content is being written already, in
  // either order of the sync and the other report.
  auto synced = Sync(Text("disk1", 1));
  ASSERT_TRUE(DeliverAndHold(*index, synced, 21));
  ASSERT_TRUE(index->m_syncing);
  EXPECT_FALSE(DeliverAndHold(*index, Delta(Text("disk1", 1)), 21));
  EXPECT_FALSE(DeliverAndHold(*index, Sync(Text("disk1", 1)), 21));
  auto refreshed = Delta(Text("disk2", 1));
  ASSERT_TRUE(DeliverAndHold(*index, refreshed, 31));
  EXPECT_FALSE(DeliverAndHold(*index, Sync(Text("disk2", 1)), 31));
  EXPECT_TRUE(DeliverAndHold(*index, Sync(Text("disk2", 2)), 32));
  index->Commit(*synced, 21);
  EXPECT_TRUE(DeliverAndHold(*index, Sync(Text("disk1", 1)), 21)) << "written, not under way";
  // Holds are not entries: a mirror file never sees them.
  EXPECT_EQ(index->Size(), 1u);
  index->Release(*refreshed);
}

TEST_F(EntityIndexTest, EntitiesNotReportedForThePurgePeriodAreForgotten) {
  auto index = NewIndex();
  ASSERT_TRUE(index->Update(*Delta(Text("old", 1)), 1));
  m_clock.Advance(std::chrono::minutes(kPurgeMin) / 2);
  ASSERT_TRUE(index->Update(*Delta(Text("young", 1)), 1));
  m_clock.Advance(std::chrono::minutes(kPurgeMin) / 2);
  EXPECT_FALSE(index->IsPurgeDue());
  m_clock.Advance(1s);
  EXPECT_TRUE(index->IsPurgeDue());

  index->m_dirty = false;
  index->Purge();
  EXPECT_TRUE(index->m_dirty);
  auto entries = index->CopyIndex();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::get<quelt::PlatformString>(entries[0].m_key), "young");
  EXPECT_EQ(index->m_oldestRaised, entries[0].m_raised);
  // Back after being forgotten: new again.
  EXPECT_TRUE(index->Update(*Delta(Text("old", 1)), 1));

  index->Purge();
  m_clock.Advance(std::chrono::minutes(kPurgeMin) * 2);
  index->Purge();
  EXPECT_EQ(index->Size(), 0u);
  EXPECT_EQ(index->m_oldestRaised, m_clock.Now());
}

TEST_F(EntityIndexTest, InsertReplacesAnEntryAndLeavesOutOneAlreadyPastThePurgePeriod) {
  auto index = NewIndex();
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(m_clock.Now().time_since_epoch()).count();
  index->Insert(EntityIndexEntry(EventKey(quelt::PlatformString("a")), 1, now - 100, now - 50, {}));
  index->Insert(EntityIndexEntry(EventKey(quelt::PlatformString("a")), 2, now - 10, now - 10, {}));
  ASSERT_EQ(index->Size(), 1u);
  EXPECT_EQ(index->CopyIndex()[0].m_checksum, 2u);
  // The oldest times are lowered by every inserted entry.
  EXPECT_EQ(index->m_oldestRaised, TlmTimePoint(std::chrono::seconds(now - 50)));
  EXPECT_EQ(index->m_oldestUpdated, TlmTimePoint(std::chrono::seconds(now - 100)));

  EXPECT_FALSE(index->m_dirty);
  int64_t stale = now - int64_t{kPurgeMin} * 60 - 1;
  index->Insert(EntityIndexEntry(EventKey(quelt::PlatformString("b")), 3, stale, stale, {}));
  EXPECT_EQ(index->Size(), 1u);
  EXPECT_TRUE(index->m_dirty);
}

TEST_F(EntityIndexTest, KeysAreOrderedByTheirBytesAndAddressesByLengthFirst) {
  auto ids = EntityIndexMap::Create(EventKeyType::Uuid, {}, kPurgeMin, kSyncMin);
  for (uint8_t id : {0x80, 0x01, 0x7f}) {
    ids->Update(*Delta(std::make_shared<testing::UuidEntity>(id, "x")), 1);
  }
  std::vector<uint8_t> firstBytes;
  for (const auto& entry : ids->CopyIndex()) {
    firstBytes.push_back(reinterpret_cast<const uint8_t*>(&std::get<_TlmUuid>(entry.m_key))[0]);
  }
  EXPECT_EQ(firstBytes, (std::vector<uint8_t>{0x01, 0x7f, 0x80}));

  auto addresses = EntityIndexMap::Create(EventKeyType::PhysicalAddress, {}, kPurgeMin, kSyncMin);
  addresses->Update(
      *Delta(std::make_shared<testing::AddressEntity>(std::initializer_list<uint8_t>{9, 9, 9}, 1)),
      1);
  addresses->Update(*Delta(std::make_shared<testing::AddressEntity>(
                        std::initializer_list<uint8_t>{0xff, 0xff}, 1)),
                    1);
  auto entries = addresses->CopyIndex();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(std::get<_NetPhysicalAddress>(entries[0].m_key).m_length, 2u);
}

TEST_F(EntityIndexTest, AnEventWithAnotherKeyKindIsDeliveredAndNotRecorded) {
  auto index = NewIndex();
  auto event = Delta(std::make_shared<testing::UuidEntity>(1, "x"));
  EXPECT_TRUE(index->Update(*event, 1));
  EXPECT_TRUE(index->Update(*event, 1));
  EXPECT_EQ(index->Size(), 0u);
}

TEST(SnapshotChecksumTest, FoldsThePropertyHashesInTableOrder) {
  auto single = Delta(std::make_shared<testing::UuidEntity>(1, "label"));
  EXPECT_EQ(SnapshotSerializer::SerializeEvent(*single), TlmHash(std::string_view("label")));

  auto pair = Delta(Text("disk0", 7));
  uint64_t expected = CombineHash(TlmHash(std::string_view("disk0")), TlmHash(int32_t{7}));
  EXPECT_EQ(SnapshotSerializer::SerializeEvent(*pair), expected);
  EXPECT_NE(SnapshotSerializer::SerializeEvent(*Delta(Text("disk0", 8))), expected);

  EXPECT_EQ(SnapshotSerializer::SerializeEvent(*Control(TlmEventType::SubscribeStart)), 0u);
  // A version outside the table folds nothing.
  TrackerEvent badVersion(TlmEventType::Delta, 9, PropertiesDescType::Quorv, Text("disk0", 7));
  EXPECT_EQ(SnapshotSerializer::SerializeEvent(badVersion), 0u);
  // An empty table gives 0.
  TrackerEvent apiTable(TlmEventType::Delta, 1, PropertiesDescType::Api, Text("disk0", 7));
  EXPECT_EQ(SnapshotSerializer::SerializeEvent(apiTable), 0u);
}

TEST(SnapshotChecksumTest, CombineMatchesItsDefinition) {
  uint64_t seed = 0xfedcba9876543210ull;
  uint64_t v = 0x0123456789abcdefull;
  EXPECT_EQ(CombineHash(seed, v), seed ^ (v + 0x9e3779b9ull + (seed << 6) + (seed >> 2)));
  EXPECT_EQ(CombineHash(0, 0), 0x9e3779b9ull);
}

}  // namespace
}  // namespace telemetry
