#include "task/fileWatchTask.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "task/testSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quelt::task::FileWatchTask;

using quelt::task::testing::Eventually;

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/filewatch_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    m_root = name;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  FileWatchTask Watch(const fs::path& path, std::chrono::milliseconds retry = 20ms) {
    return quelt::task::CreateFileWatchTask(
        quelt::task::GetDefaultExecutor(), path, [this] { ++m_calls; }, retry);
  }

  // Waits until the count of callbacks passes `before`.
  bool CalledAfter(int before) {
    return Eventually([&] { return m_calls > before; });
  }

  // The watch sees writes to `path`: repeats a write until a callback comes,
  // as the watch may still be re-opening the path after the last change.
  bool WriteUntilCalled(const fs::path& path) {
    int before = m_calls;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      WriteFile(path, "again");
      for (int i = 0; i < 100 && m_calls == before; ++i) {
        std::this_thread::sleep_for(1ms);
      }
      if (m_calls > before) {
        return true;
      }
    }
    return false;
  }

  fs::path m_root;
  std::atomic<int> m_calls{0};
};

TEST_F(FileWatchTest, WritesAreReportedOnTheSameWatch) {
  fs::path file = m_root / "config.ini";
  WriteFile(file, "one");
  FileWatchTask watch = Watch(file);
  EXPECT_EQ(m_calls, 0) << "starting a watch is not a change";
  WriteFile(file, "two");
  ASSERT_TRUE(CalledAfter(0));
  int seen = m_calls;
  WriteFile(file, "three");
  EXPECT_TRUE(CalledAfter(seen));
}

TEST_F(FileWatchTest, AFileWrittenInPlaceIsReportedOnceItsWriterClosesIt) {
  fs::path file = m_root / "config.ini";
  WriteFile(file, "one");
  FileWatchTask watch = Watch(file);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int before = m_calls;
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "[Sec", 4), 4);
    // The writer pauses in the middle of its file: half a file is no change to report.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(m_calls, before);
    ASSERT_EQ(::write(fd, "tion]\n", 6), 6);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_calls, before);
    ::close(fd);
    ASSERT_TRUE(CalledAfter(before));
  }
}

TEST_F(FileWatchTest, ALinkAtThePathIsNotFollowedSoAFileInItsPlaceIsSeen) {
  fs::path file = m_root / "config.ini";
  fs::path target = m_root / "elsewhere" / "config.ini";
  fs::path staging = m_root / "staging";
  fs::create_directory(target.parent_path());
  fs::create_directory(staging);
  WriteFile(file, "one");
  WriteFile(target, "linked");
  FileWatchTask watch = Watch(file);
  fs::create_symlink(target, staging / "config.ini");
  fs::rename(staging / "config.ini", file);
  ASSERT_TRUE(CalledAfter(0));
  // A regular file back in the link's place, made elsewhere: only the path's folder sees it.
  int before = m_calls;
  WriteFile(staging / "config.ini", "two");
  fs::rename(staging / "config.ini", file);
  ASSERT_TRUE(CalledAfter(before));
  // And it is watched itself from then on.
  EXPECT_TRUE(WriteUntilCalled(file));
}

TEST_F(FileWatchTest, DeleteThenRecreateIsReportedBothTimes) {
  fs::path file = m_root / "config.ini";
  WriteFile(file, "one");
  FileWatchTask watch = Watch(file);
  fs::remove(file);
  ASSERT_TRUE(CalledAfter(0));
  int afterDelete = m_calls;
  WriteFile(file, "two");  // seen through the folder's watch
  ASSERT_TRUE(CalledAfter(afterDelete));
  // And the new file is watched itself from then on.
  EXPECT_TRUE(WriteUntilCalled(file));
}

TEST_F(FileWatchTest, RenamingANewFileOverItIsReportedAndTheNewFileWatched) {
  fs::path file = m_root / "config.ini";
  fs::path temporary = m_root / "config.ini.tmp";
  WriteFile(file, "one");
  FileWatchTask watch = Watch(file);
  WriteFile(temporary, "two");
  fs::rename(temporary, file);
  ASSERT_TRUE(CalledAfter(0));
  EXPECT_TRUE(WriteUntilCalled(file));
  // A second atomic save is reported as well.
  int before = m_calls;
  WriteFile(temporary, "three");
  fs::rename(temporary, file);
  EXPECT_TRUE(CalledAfter(before));
}

TEST_F(FileWatchTest, FileRenamedOverItWhileTheWatchReopensIsReported) {
  // Each save comes as soon as the last one was reported, while the watch
  // re-opens the path: a file renamed over the one just opened must not slip
  // through. The window is narrow, hence the rounds.
  fs::path file = m_root / "config.ini";
  fs::path temporary = m_root / "config.ini.tmp";
  WriteFile(file, "0");
  FileWatchTask watch = Watch(file);
  for (int round = 1; round <= 50; ++round) {
    int before = m_calls;
    WriteFile(temporary, std::to_string(round));
    fs::rename(temporary, file);
    ASSERT_TRUE(CalledAfter(before)) << "round " << round;
  }
}

TEST_F(FileWatchTest, FileRemovedWhileTheWatchReopensIsReported) {
  fs::path file = m_root / "config.ini";
  fs::path temporary = m_root / "config.ini.tmp";
  WriteFile(file, "0");
  FileWatchTask watch = Watch(file);
  for (int round = 1; round <= 30; ++round) {
    int before = m_calls;
    WriteFile(temporary, std::to_string(round));
    fs::rename(temporary, file);
    ASSERT_TRUE(CalledAfter(before)) << "round " << round;
    before = m_calls;
    fs::remove(file);  // as soon as the save was reported
    ASSERT_TRUE(CalledAfter(before)) << "round " << round;
  }
}

TEST_F(FileWatchTest, FileInAMissingFolderIsFoundByARetryAndReportedOnce) {
  fs::path folder = m_root / "config";
  fs::path file = folder / "config.ini";
  FileWatchTask watch = Watch(file, 20ms);
  std::this_thread::sleep_for(50ms);  // a few retries find nothing
  EXPECT_EQ(m_calls, 0);
  // The file appears whole (written beside, then moved in): a retry that ran
  // between its creation and its write would rightly report both.
  WriteFile(m_root / "config.ini.new", "one");
  fs::create_directory(folder);
  fs::rename(m_root / "config.ini.new", file);
  // Found by a retry, or by the folder's watch if a retry saw the folder
  // first: reported once either way.
  ASSERT_TRUE(CalledAfter(0));
  std::this_thread::sleep_for(60ms);  // further retries, had they gone on
  EXPECT_EQ(m_calls, 1);
  EXPECT_TRUE(WriteUntilCalled(file));
}

TEST_F(FileWatchTest, FolderRemovedAndRestoredWithTheFileIsReported) {
  fs::path folder = m_root / "config";
  fs::path file = folder / "config.ini";
  fs::create_directory(folder);
  FileWatchTask watch = Watch(file, 20ms);  // watches the folder
  fs::remove(folder);
  // Re-watched: the parent cannot be opened either, so it retries.
  fs::path staged = m_root / "staged";
  fs::create_directory(staged);
  WriteFile(staged / "config.ini", "one");
  fs::rename(staged, folder);
  EXPECT_TRUE(CalledAfter(0));
  EXPECT_TRUE(WriteUntilCalled(file));
}

TEST_F(FileWatchTest, AFolderRenamedAwayOrSwappedForALinkIsReportedAndThePathFollowed) {
  fs::path folder = m_root / "config";
  fs::path file = folder / "config.ini";
  fs::path elsewhere = m_root / "elsewhere";
  fs::create_directory(folder);
  fs::create_directory(elsewhere);
  WriteFile(file, "one");
  WriteFile(elsewhere / "config.ini", "linked");
  FileWatchTask watch = Watch(file);

  // The folder renamed away and a link put in its place: nothing happens to the file itself.
  fs::rename(folder, m_root / "config.old");
  fs::create_symlink(elsewhere, m_root / "config.link");
  fs::rename(m_root / "config.link", folder);
  ASSERT_TRUE(CalledAfter(0));
  // The link's folder is what the path leads to now: a write there is seen.
  EXPECT_TRUE(WriteUntilCalled(elsewhere / "config.ini"));

  // A real folder with the file in the link's place: seen, though the link's folder is unchanged.
  int before = m_calls;
  fs::path staged = m_root / "staged";
  fs::create_directory(staged);
  WriteFile(staged / "config.ini", "two");
  fs::remove(folder);
  fs::rename(staged, folder);
  ASSERT_TRUE(CalledAfter(before));
  EXPECT_TRUE(WriteUntilCalled(file));
}

TEST_F(FileWatchTest, BareRelativeNameRetriesByTimerUntilTheFileExists) {
  fs::path previous = fs::current_path();
  fs::current_path(m_root);
  {
    FileWatchTask watch = Watch("relative.ini", 20ms);
    WriteFile(m_root / "relative.ini", "one");
    EXPECT_TRUE(CalledAfter(0)) << "found by a retry";
    EXPECT_TRUE(WriteUntilCalled(m_root / "relative.ini"));
  }
  fs::current_path(previous);
}

TEST_F(FileWatchTest, DestroyingTheHandleWaitsForARunningCallback) {
  fs::path file = m_root / "config.ini";
  WriteFile(file, "one");
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> ranAfterClose{false};
  std::atomic<bool> closed{false};
  FileWatchTask watch = quelt::task::CreateFileWatchTask(
      quelt::task::GetDefaultExecutor(), file,
      [&] {
        if (closed) {
          ranAfterClose = true;
        }
        inside = true;
        std::this_thread::sleep_for(30ms);
        finished = true;
      },
      20ms);
  WriteFile(file, "two");
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  watch = FileWatchTask();
  closed = true;
  EXPECT_TRUE(finished);
  WriteFile(file, "three");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ranAfterClose);
}

TEST_F(FileWatchTest, HandleMayBeDroppedFromInsideTheCallback) {
  fs::path file = m_root / "config.ini";
  WriteFile(file, "one");
  std::atomic<bool> returned{false};
  std::mutex mutex;  // the callback comes through the file system, unseen by the race checker
  FileWatchTask holder;
  {
    std::lock_guard lock(mutex);
    holder = quelt::task::CreateFileWatchTask(
        quelt::task::GetDefaultExecutor(), file,
        [&] {
          {
            std::lock_guard lock(mutex);
            holder = FileWatchTask();
          }
          returned = true;  // the last touch of this test's state
        },
        20ms);
  }
  WriteFile(file, "two");
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
}

}  // namespace
