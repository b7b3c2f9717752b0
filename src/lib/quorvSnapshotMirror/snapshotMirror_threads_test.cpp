/*
 * Checks the SnapshotMirror under real timers and threads: a fast executor fires the flush timer
 * while events are committed, and Stop is called in the midst of updates. Results of the timer are
 * polled with Eventually, as the moment of a flush is not fixed. What was written is then checked
 * in the file or by starting the mirror again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "config/memoryStorage.h"
#include "config/testExecutor.h"
#include "log/loggerGroup.h"
#include "quorvSnapshotMirror/snapshotMirror.h"
#include "quorvSnapshotMirror/snapshotTestData.h"
#include "testSupport/testRoot.h"

namespace telemetry {
namespace {

namespace fs = std::filesystem;
using quelt::config::testing::Eventually;
using testing::Delta;
using testing::Text;

// The flush timer runs a thousand times sooner: the shortest interval, 300 s, takes 300 ms.
class SnapshotMirrorTimerTest : public ::testing::Test {
 protected:
  // The executor drives the flush timer; the clock function is left empty, as these tests do not
  // move time by hand.
  std::unique_ptr<SnapshotMirror> NewMirror() {
    return std::make_unique<SnapshotMirror>("loopback", m_settings, m_group,
                                            SnapshotMirror::Environment{m_executor, {}});
  }
  std::string FileOf(const std::string& name) const {
    return m_root.Under("/var/quillane/kv7orsk/cache/mirrors/loopback/") + name + "-mirror.json";
  }

  telemetry::testing::TestRoot m_root;
  std::shared_ptr<quelt::task::TaskExecutor> m_executor =
      quelt::config::testing::CreateFastTimerExecutor();
  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage(
      {{quelt::config::Key("SnapshotMirror/FlushIntervalSec"), quelt::config::Value(300)}});
  std::shared_ptr<quelt::log::LoggerGroup> m_group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Info);
};

TEST_F(SnapshotMirrorTimerTest, TheFlushTimerWritesDirtyIndexesAgainAndAgain) {
  auto mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  auto first = Delta(Text("disk0", 1));
  ASSERT_TRUE(mirror->Update(0, first));
  mirror->Commit(0, first);
  EXPECT_TRUE(Eventually([&] { return fs::exists(FileOf("TrackerA-text_entity")); }));
  // Waited for separately, because the file being there does not by itself show that the flush has
  // ended.
  EXPECT_TRUE(Eventually([&] { return !mirror->IsDirty(); }));

  // Re-armed after the first flush: a later change is written too.
  auto second = Delta(Text("disk1", 1));
  ASSERT_TRUE(mirror->Update(0, second));
  mirror->Commit(0, second);
  EXPECT_TRUE(Eventually([&] { return !mirror->IsDirty(); }));
  // The key is stored as numbers, one for each character of disk1: d is 100, i 105, s 115, k 107
  // and 1 is 49.
  EXPECT_NE(
      telemetry::testing::ReadFile(FileOf("TrackerA-text_entity")).find("100, 105, 115, 107, 49"),
      std::string::npos);
  EXPECT_EQ(mirror->Stop(), TlmStatus::Success);
}

// Four threads use 50 names each, such as disk0 to disk49 for the first and disk3000 to disk3049
// for the last, which makes 200 entities. That total needs each thread to have been through its
// names before Stop.
TEST_F(SnapshotMirrorTimerTest, UpdatesFromSeveralThreadsMeetFlushesAndAStop) {
  auto mirror = NewMirror();
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // The value grows with each round, so a name that comes up again has changed and is
        // committed again.
        auto event = Delta(Text(("disk" + std::to_string(t * 1000 + i % 50)).c_str(), i));
        if (mirror->Update(static_cast<uint64_t>(t), event)) {
          mirror->Commit(static_cast<uint64_t>(t), event);
        }
        if (i % 97 == 0) {
          mirror->IsDirty();
        }
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return fs::exists(FileOf("TrackerA-text_entity")); }));
  // Stopping waits for a flush in progress and writes once more; later updates are judged
  // "deliver" without touching anything.
  EXPECT_EQ(mirror->Stop(), TlmStatus::Success);
  // Set only after Stop has returned, so the threads also call a mirror that is already stopped.
  stop = true;
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mirror->Size(), 0u);
  ASSERT_EQ(mirror->Start(), TlmStatus::Success);
  // Start has read the entities back from the file, so this counts what the last write saved.
  EXPECT_EQ(mirror->CopyIndex("TrackerA", "text_entity").size(), 200u);
  EXPECT_EQ(mirror->Stop(), TlmStatus::Success);
}

}  // namespace
}  // namespace telemetry
