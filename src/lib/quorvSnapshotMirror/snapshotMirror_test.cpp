/*
 * Drives a SnapshotMirror through its whole life with settings in memory, a hand-moved clock, a
 * captured log and a test directory. Events go through Update, which decides whether to deliver,
 * and Commit, which records the delivery; Stop or Flush then puts the record on disk. Most restart
 * cases build a second mirror over the same directory and check what it still remembers. The
 * mirror has to be started before it can judge anything, and the tests check what happens when it
 * is not.
 */
#include "quorvSnapshotMirror/snapshotMirror.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "quorvSnapshotMirror/snapshotTestData.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"

namespace telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quelt::PlatformString;
using telemetry::testing::CaptureSink;
using testing::Control;
using testing::Delta;
using testing::ManualClock;
using testing::Sync;
using testing::Text;

// Holds what must outlive a single mirror, so that a test can stop one, build another and treat
// that as a restart.
class SnapshotMirrorTest : public ::testing::Test {
 protected:
  // The sink joins the group before any mirror exists, so messages logged during Start are
  // captured as well.
  SnapshotMirrorTest()
      : m_settings(quelt::config::CreateMemoryStorage()),
        m_sink(std::make_shared<CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Debug)) {
    m_group->AddSink(m_sink);
  }

  // Each call gives a new, stopped mirror on the same settings, log and clock. No executor is
  // passed, so the tests bring about writes by calling Flush or Stop.
  std::unique_ptr<SnapshotMirror> NewMirror() {
    return std::make_unique<SnapshotMirror>(
        "loopback", m_settings, m_group, SnapshotMirror::Environment{nullptr, m_clock.Function()});
  }
  // The last folder is the name given to the mirror in NewMirror; the two have to stay equal.
  std::string MirrorDir() const {
    return m_root.Under("/var/quillane/kv7orsk/cache/mirrors/loopback");
  }
  // For example, TrackerA and text_entity give TrackerA-text_entity-mirror.json.
  std::string FileOf(const char* tracker, const char* event) const {
    return MirrorDir() + "/" + tracker + "-" + event + "-mirror.json";
  }
  // A failed ASSERT here leaves only this helper, not the calling test. Tests call it before
  // Start, so the mirror sees the values when it starts.
  void Set(const char* key, quelt::config::Value value) {
    ASSERT_TRUE(m_settings->WriteValue(quelt::config::Key(key), value));
  }
  // Delivers the event through the mirror as the forwarder does: decide, then commit.
  static bool Deliver(SnapshotMirror& mirror, const std::shared_ptr<TrackerEvent>& event,
                      uint64_t hash = 0) {
    // False means the mirror already knows this state, so there is nothing to deliver and nothing
    // to commit.
    if (!mirror.Update(hash, event)) {
      return false;
    }
    mirror.Commit(hash, event);
    return true;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  telemetry::testing::TestRoot m_root;
  std::shared_ptr<quelt::config::MemoryStorage> m_settings;
  std::shared_ptr<CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  ManualClock m_clock;
};

// An entity is known by its key and judged by a checksum that covers its value and the decoration
// hash. Going from value 1 to 2, or from hash 0 to 77, therefore delivers it again, and an exact
// repeat does not.
TEST_F(SnapshotMirrorTest, DeliversEachEntityOnceAndAskedAgainOnlyWhenItChanges) {
  auto mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  EXPECT_TRUE(fs::is_directory(MirrorDir()));
  // The directory is open to its owner alone (mode 0700).
  EXPECT_EQ((fs::status(MirrorDir()).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_TRUE(Deliver(*mirror, Delta(Text("disk0", 1))));
  EXPECT_TRUE(Deliver(*mirror, Delta(Text("disk1", 1))));
  EXPECT_FALSE(Deliver(*mirror, Delta(Text("disk0", 1))));
  EXPECT_TRUE(Deliver(*mirror, Delta(Text("disk0", 2))));
  // Another decoration hash changes every checksum once.
  EXPECT_TRUE(Deliver(*mirror, Delta(Text("disk0", 2)), 77));
  EXPECT_FALSE(Deliver(*mirror, Delta(Text("disk0", 2)), 77));
  // Size counts indexes, one for each pair of tracker and event name, while CopyIndex gives the
  // entities inside one. Here disk0 and disk1 share a single index.
  EXPECT_EQ(mirror->Size(), 1u);
  EXPECT_EQ(mirror->CopyIndex("TrackerA", "text_entity").size(), 2u);
  // Nothing has been flushed yet, so the commits are still waiting to be written.
  EXPECT_TRUE(mirror->IsDirty());
  EXPECT_EQ(mirror->Stop(), TlmStatus::Success);
}

// When in doubt the mirror delivers: before Start, for an entity without a key, for an event that
// is no entity and for a control event, Update answers true.
TEST_F(SnapshotMirrorTest, EventsItCannotJudgeAreAlwaysDelivered) {
  auto mirror = NewMirror();
  auto keyless = Delta(std::make_shared<testing::KeylessEntity>());
  auto plain = Delta(std::make_shared<testing::PlainEvent>("x"));
  // Called before Start on purpose; the answer is still to deliver, and the log tells why.
  EXPECT_TRUE(mirror->Update(0, Delta(Text("disk0", 1))));
  EXPECT_TRUE(m_sink->Contains("Failed to update mirror, status: InvalidState"));

  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  // Two rounds are needed, because a recorded entity would also pass the first time and be held
  // back only on the second.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Deliver(*mirror, keyless));
    EXPECT_TRUE(Deliver(*mirror, plain));
    EXPECT_TRUE(Deliver(*mirror, Control(TlmEventType::SubscribeStart)));
  }
  // None of these events made an index.
  EXPECT_EQ(mirror->Size(), 0u);
  mirror->Stop();
}

// During a full sync an entity is delivered even if it is unchanged. SubscribeComplete ends that
// state for the tracker named in the event, and from then on repeats are held back.
TEST_F(SnapshotMirrorTest, ASubscribeCompleteEndsTheFullSyncOfItsOwnTrackerOnly) {
  auto mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  // Same key and value as the TrackerA entity, so only the tracker name keeps the two apart.
  auto other = [] { return Text("disk0", 1, EntityActiveState::Active, "TrackerZ"); };
  ASSERT_TRUE(Deliver(*mirror, Sync(Text("disk0", 1))));
  ASSERT_TRUE(Deliver(*mirror, Sync(other())));
  mirror->ProcessNotif(Control(TlmEventType::SubscribeComplete, "TrackerA"));
  EXPECT_FALSE(Deliver(*mirror, Sync(Text("disk0", 1))));
  // TrackerZ is still in its full sync.
  EXPECT_TRUE(Deliver(*mirror, Sync(other())));
  mirror->Stop();
}

// Covers the round trip through the files: delivered entities, their times and the end of the sync
// must all come back in a new mirror.
TEST_F(SnapshotMirrorTest, WhatWasDeliveredSurvivesARestart) {
  {
    auto mirror = NewMirror();
    ASSERT_EQ(mirror->Start(), TlmStatus::Success);
    ASSERT_TRUE(Deliver(*mirror, Sync(Text("disk0", 1))));
    ASSERT_TRUE(Deliver(*mirror, Sync(std::make_shared<testing::AddressEntity>(
                                     std::initializer_list<uint8_t>{1, 2, 3, 4, 5, 6}, 100))));
    // Decided but never written: not recorded.
    ASSERT_TRUE(mirror->Update(0, Sync(Text("disk1", 1))));
    // Both trackers have to finish their sync, or the repeats after the restart would be delivered
    // as part of it.
    mirror->ProcessNotif(Control(TlmEventType::SubscribeComplete, "TrackerA"));
    mirror->ProcessNotif(Control(TlmEventType::SubscribeComplete, "TrackerB"));
    // No Flush was called, so it is Stop that writes both indexes.
    ASSERT_EQ(mirror->Stop(), TlmStatus::Success);
  }
  EXPECT_TRUE(fs::exists(FileOf("TrackerA", "text_entity")));
  EXPECT_TRUE(fs::exists(FileOf("TrackerB", "address_entity")));
  // The text is written under the .tmp name first; after a good write that file is gone.
  EXPECT_FALSE(fs::exists(FileOf("TrackerA", "text_entity") + ".tmp"));

  m_clock.Advance(1h);
  auto mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  EXPECT_EQ(mirror->Size(), 2u);
  // The clock has moved by an hour only, so the saved sync still counts and unchanged entities are
  // held back.
  EXPECT_FALSE(Deliver(*mirror, Sync(Text("disk0", 1))));
  EXPECT_FALSE(Deliver(*mirror, Sync(std::make_shared<testing::AddressEntity>(
                                    std::initializer_list<uint8_t>{1, 2, 3, 4, 5, 6}, 100))));
  // This one had an Update but no Commit before the restart, so it is still new.
  EXPECT_TRUE(Deliver(*mirror, Sync(Text("disk1", 1))));
  auto oldest = mirror->GetOldestUpdated("TrackerA", "text_entity");
  ASSERT_TRUE(oldest);
  // The held-back repeat did not renew the update time, which is still an hour old. Files keep
  // whole seconds, so 59 minutes leaves room for the lost fraction.
  EXPECT_LT(*oldest, m_clock.Now() - 59min);
  mirror->Stop();

  // Once the sync period has run out, the next answer is delivered whole.
  m_clock.Advance(std::chrono::minutes(10080));
  mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  // The 10080 minutes are 7 days; with the hour before them, the saved sync is 10140 minutes old.
  // The entity is delivered although its value never changed.
  EXPECT_TRUE(Deliver(*mirror, Sync(Text("disk0", 1))));
  mirror->Stop();
}

// Start picks files by the ending of their name, in either case, and deletes those it picks but
// cannot read. Whatever does not match has to stay untouched.
TEST_F(SnapshotMirrorTest, UnreadableFilesAreDeletedAndFileNamesMatchWithoutCase) {
  // Start must also accept a directory that is already there.
  fs::create_directories(MirrorDir());
  auto mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  ASSERT_TRUE(Deliver(*mirror, Delta(Text("disk0", 1))));
  mirror->Stop();
  std::string good = FileOf("TrackerA", "text_entity");
  fs::rename(good, MirrorDir() + "/Renamed-MIRROR.JSON");
  telemetry::testing::WriteFile(MirrorDir() + "/broken-mirror.json", "{");
  // Same unreadable content as the broken file, but the name does not match, so Start must neither
  // read nor delete it.
  telemetry::testing::WriteFile(MirrorDir() + "/notes.txt", "{");
  // The name matches but it is a folder, which Start has to leave in place.
  fs::create_directories(MirrorDir() + "/folder-mirror.json");

  mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  // The names come from the content, not from the file name.
  EXPECT_EQ(mirror->CopyIndex("TrackerA", "text_entity").size(), 1u);
  EXPECT_FALSE(fs::exists(MirrorDir() + "/broken-mirror.json"));
  EXPECT_TRUE(
      m_sink->Contains("Failed to load mirror file, path: " + MirrorDir() + "/broken-mirror.json"));
  EXPECT_TRUE(fs::exists(MirrorDir() + "/notes.txt"));
  EXPECT_TRUE(fs::is_directory(MirrorDir() + "/folder-mirror.json"));
  mirror->Stop();
}

// The copy carries the same tracker and event names inside, so both files claim one index. Size
// must stay 1, and the entity is still known whichever file was taken.
TEST_F(SnapshotMirrorTest, OfTwoFilesWithTheSameNamesOneIsLoaded) {
  auto mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  ASSERT_TRUE(Deliver(*mirror, Delta(Text("disk0", 1))));
  mirror->Stop();
  fs::copy_file(FileOf("TrackerA", "text_entity"), MirrorDir() + "/copy-mirror.json");
  mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  EXPECT_EQ(mirror->Size(), 1u);
  EXPECT_FALSE(Deliver(*mirror, Delta(Text("disk0", 1))));
  mirror->Stop();
}

// The mirror adds its own name to the configured path, so a plain file called loopback stands
// where its directory should be.
TEST_F(SnapshotMirrorTest, StartFailsWhenTheMirrorDirectoryIsAFile) {
  std::string base = m_root.Path() + "/mirrors";
  telemetry::testing::WriteFile(base + "/loopback", "not a folder");
  Set("SnapshotMirror/MirrorPath", PlatformString(base));
  auto mirror = NewMirror();
  EXPECT_EQ(mirror->Start(), TlmStatus::Unexpected);
  EXPECT_TRUE(m_sink->Contains("Mirrors directory is a file, path: " + base + "/loopback"));
  // Stopped, so it judges nothing.
  EXPECT_TRUE(mirror->Update(0, Delta(Text("disk0", 1))));
  // A failed Start leaves the mirror in the stopped state, where Flush is refused.
  EXPECT_EQ(mirror->Flush(), TlmStatus::InvalidState);
}

// An interval of 10 seconds is raised to 300, and the slash at the end of the path must not be
// doubled when the name is added.
TEST_F(SnapshotMirrorTest, OptionsAreClampedAndTheMirrorPathIsJoinedWithTheName) {
  Set("SnapshotMirror/FlushIntervalSec", 10);
  Set("SnapshotMirror/MirrorPath", PlatformString(m_root.Path() + "/base/"));
  auto mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("Started mirror, name: loopback, flush (seconds): 300"));
  EXPECT_EQ(mirror->GetMirrorPath(), m_root.Path() + "/base/loopback");
  mirror->Stop();
}

// An index is due for writing when a commit changed it or when it holds an entity past the purge
// period. Otherwise Flush skips it and logs that.
TEST_F(SnapshotMirrorTest, AFlushWritesOnlyDueIndexesAndPurgesStaleEntities) {
  auto mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  ASSERT_TRUE(Deliver(*mirror, Delta(Text("old", 1))));
  ASSERT_EQ(mirror->Flush(), TlmStatus::Success);
  EXPECT_FALSE(mirror->IsDirty());
  auto written = fs::last_write_time(FileOf("TrackerA", "text_entity"));
  ASSERT_EQ(mirror->Flush(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("Skipping mirror flush, name: TrackerA-text_entity"));

  // Nothing changed, but "old" has not been reported for longer than the purge period.
  m_clock.Advance(std::chrono::minutes(86400) + 1s);
  // The 86400 minutes are 60 days, and one second more puts the entity past the limit. The passing
  // of time alone makes the index dirty, with no new event.
  EXPECT_TRUE(mirror->IsDirty());
  ASSERT_EQ(mirror->Flush(), TlmStatus::Success);
  EXPECT_TRUE(mirror->CopyIndex("TrackerA", "text_entity").empty());
  // Not a strict comparison, because two writes close together can get the same time stamp from
  // the file system.
  EXPECT_GE(fs::last_write_time(FileOf("TrackerA", "text_entity")), written);
  // The mirror forgot the entity when it was purged, so the same value counts as new.
  EXPECT_TRUE(Deliver(*mirror, Delta(Text("old", 1))));
  mirror->Stop();
}

// A write goes to the .tmp file first, so a failure there cannot damage the file of the last good
// flush. The index stays dirty and the next Flush tries again.
TEST_F(SnapshotMirrorTest, AFailedWriteKeepsTheOldFileWholeAndTheIndexDirty) {
  auto mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  ASSERT_TRUE(Deliver(*mirror, Delta(Text("disk0", 1))));
  ASSERT_EQ(mirror->Flush(), TlmStatus::Success);
  std::string file = FileOf("TrackerA", "text_entity");
  std::string before = telemetry::testing::ReadFile(file);
  ASSERT_FALSE(before.empty());

  // The temporary file cannot be made.
  fs::create_directories(file + ".tmp/blocker");
  ASSERT_TRUE(Deliver(*mirror, Delta(Text("disk1", 1))));
  // Flush reports Success even though this one file failed; the failure shows in the log and in
  // IsDirty.
  ASSERT_EQ(mirror->Flush(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("Failed to open mirror file, path: " + file + ".tmp"));
  EXPECT_EQ(telemetry::testing::ReadFile(file), before);
  EXPECT_TRUE(mirror->IsDirty());

  fs::remove_all(file + ".tmp");
  ASSERT_EQ(mirror->Flush(), TlmStatus::Success);
  EXPECT_FALSE(mirror->IsDirty());
  // The retry wrote disk1 too, so the content differs from the first flush.
  EXPECT_NE(telemetry::testing::ReadFile(file), before);
  mirror->Stop();
}

// The record only makes sense for the target that received the events. BindTarget gives true when
// it had to start afresh and false when the target is the one already kept.
TEST_F(SnapshotMirrorTest, ANewTargetClearsWhatWasDeliveredToTheOldOne) {
  auto mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  // No target kept yet: whatever the files say belongs to an unknown target.
  EXPECT_TRUE(mirror->BindTarget("db-a"));
  ASSERT_TRUE(Deliver(*mirror, Delta(Text("disk0", 1))));
  EXPECT_FALSE(mirror->BindTarget("db-a"));
  EXPECT_FALSE(Deliver(*mirror, Delta(Text("disk0", 1))));
  mirror->Stop();

  // The same target after a restart keeps the mirror.
  mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  // The target name was saved with the mirror, so the restarted one recognises it.
  EXPECT_FALSE(mirror->BindTarget("db-a"));
  EXPECT_FALSE(Deliver(*mirror, Delta(Text("disk0", 1))));

  EXPECT_TRUE(mirror->BindTarget("db-b"));
  EXPECT_EQ(mirror->Size(), 0u);
  // A change of target removes the files at once, so a restart cannot bring the old record back.
  EXPECT_FALSE(fs::exists(FileOf("TrackerA", "text_entity")));
  EXPECT_TRUE(Deliver(*mirror, Delta(Text("disk0", 1))));
  mirror->Stop();
  // The file holds the bare name, with no line break after it.
  EXPECT_EQ(telemetry::testing::ReadFile(MirrorDir() + "/mirror-target"), "db-b");
}

// Clean, Stop and a second Start must be harmless when there is nothing for them to do, and Clean
// removes only the mirror's own files.
TEST_F(SnapshotMirrorTest, CleanDeletesTheMirrorFilesAndStateMismatchesAreRefused) {
  auto mirror = NewMirror();
  EXPECT_EQ(mirror->Clean(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("No mirrors to clean, path: " + MirrorDir()));
  EXPECT_EQ(mirror->Stop(), TlmStatus::Success);
  EXPECT_EQ(mirror->Size(), 0u);
  // Still stopped, so there is no time to give. Once running, the same question is answered with
  // NotFound until an entity of that index is recorded.
  EXPECT_FALSE(mirror->GetOldestUpdated("TrackerA", "text_entity"));

  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  EXPECT_EQ(mirror->Start(), TlmStatus::Success);
  EXPECT_EQ(mirror->GetOldestUpdated("TrackerA", "text_entity").error(), TlmStatus::NotFound);
  ASSERT_TRUE(Deliver(*mirror, Delta(Text("disk0", 1))));
  ASSERT_EQ(mirror->Flush(), TlmStatus::Success);
  telemetry::testing::WriteFile(MirrorDir() + "/keep.txt", "x");
  // Clean also works on a running mirror and empties the indexes in memory along with the files.
  EXPECT_EQ(mirror->Clean(), TlmStatus::Success);
  EXPECT_FALSE(fs::exists(FileOf("TrackerA", "text_entity")));
  EXPECT_TRUE(fs::exists(MirrorDir() + "/keep.txt"));
  EXPECT_EQ(mirror->Size(), 0u);
  mirror->Stop();
}

}  // namespace
}  // namespace telemetry
