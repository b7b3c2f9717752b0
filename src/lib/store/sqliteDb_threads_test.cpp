/*
 * Runs a store against a real database file in a fresh temporary folder while a second raw sqlite3
 * connection or several threads compete for it. The lock tests open the store first and only then
 * let the other connection take its lock, so it is the write that meets the lock and not Open. The
 * thread tests share one store among their threads, join them, and then compare the rows found
 * with the writes that reported success.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/sqliteDb.h"

namespace telemetry::store {
namespace {

namespace fs = std::filesystem;

class SQLiteDbThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string of its own, which
    // afterwards holds the real folder name.
    std::string templ = (fs::temp_directory_path() / "tlm-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    m_dir = templ;
    m_path = (m_dir / "db.sqlite").string();
  }
  void TearDown() override {
    // With an error_code a failed removal does not throw out of the teardown.
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  fs::path m_dir;
  std::string m_path;
};

TEST_F(SQLiteDbThreadsTest, WritesWaitForAnotherConnectionsLock) {
  auto store = SQLiteDb::CreateInstance(nullptr);
  ASSERT_EQ(store->Open(m_path, {"logs"}), TlmStatus::Success);

  // Another process's connection holds the write lock for a moment.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(m_path.c_str(), &other), SQLITE_OK);
  // "begin exclusive" takes the lock at once, where a plain "begin" would wait for the first
  // statement. The lock is therefore in place before the holder thread starts.
  ASSERT_EQ(sqlite3_exec(other, "begin exclusive;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<bool> writing{false};
  std::thread holder([&] {
    // The 100 ms start only when the main thread is about to call Put. Without the flag, a slow
    // main thread could arrive after the commit and never meet the lock.
    while (!writing.load()) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(other, "commit;", nullptr, nullptr, nullptr);
  });
  writing = true;
  // Well within the busy timeout, so the write goes through once the lock is released.
  EXPECT_EQ(store->Put("logs", "k", "v"), TlmStatus::Success);
  // The holder still uses `other` for its commit, so the join has to come before the close.
  holder.join();
  sqlite3_close(other);
  EXPECT_EQ(store->Get("logs", "k").value(), "v");
}

// What another connection's lock does to a transaction, beyond the busy timeout: the write
// fails with Timeout (no error line: the owner decides) and nothing of it stays.
TEST_F(SQLiteDbThreadsTest, ALockHeldBeyondTheBusyTimeoutGivesTimeoutAndLeavesNothing) {
  struct Case {
    const char* name;
    const char* journal;
    const char* hold;  // what the other connection does and keeps open
    bool bodyRuns;     // the lock stops the commit, not the start
  };
  // In WAL mode "begin immediate" takes the single write lock, so the store's transaction can not
  // even start. With a rollback journal a reader's shared lock lets a writer start and insert, but
  // blocks the exclusive lock that the commit needs. The select matters: "begin" alone takes no
  // lock until something is read.
  for (const Case& c :
       {Case{"a writer, at the start", "wal", "begin immediate;", false},
        Case{"a reader, at the commit", "delete", "begin; select count(*) from logs;", true}}) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(m_path, ignored);
    {
      sqlite3* setup = nullptr;
      ASSERT_EQ(sqlite3_open(m_path.c_str(), &setup), SQLITE_OK);
      // WAL mode is recorded in the database file, so it outlasts this setup connection.
      ASSERT_EQ(sqlite3_exec(setup,
                             (std::string("pragma journal_mode = ") + c.journal +
                              "; create table logs (key TEXT PRIMARY KEY, value TEXT);")
                                 .c_str(),
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(setup);
    }
    auto store = SQLiteDb::CreateInstance(nullptr);
    // This same thread releases the lock, and only after WriteTransaction has returned, so the
    // wait is bound to run out. A short timeout just keeps the test quick.
    store->SetBusyTimeout(std::chrono::milliseconds(50));
    ASSERT_EQ(store->Open(m_path, {"logs"}), TlmStatus::Success);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, c.hold, nullptr, nullptr, nullptr), SQLITE_OK);
    bool ran = false;
    EXPECT_EQ(store->WriteTransaction([&] {
      ran = true;
      return store->Insert("logs", "k", "v");
    }),
              TlmStatus::Timeout);
    // Tells the two failures apart, as both give Timeout. With the reader the insert did run, so
    // NotFound below shows that its row was undone.
    EXPECT_EQ(ran, c.bodyRuns);
    ASSERT_EQ(sqlite3_exec(other, "commit;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(store->Get("logs", "k").error(), TlmStatus::NotFound);

    // Once the lock is gone the same transaction goes through.
    EXPECT_EQ(store->WriteTransaction([&] { return store->Insert("logs", "k", "v"); }),
              TlmStatus::Success);
    EXPECT_EQ(store->Get("logs", "k").value(), "v");
  }
}

// Each thread inserts under its own prefix, "t0_" to "t3_", so no insert can fail on a duplicate
// key and any failure comes from the concurrency. The scan in between mixes reads with the other
// threads' writes.
TEST_F(SQLiteDbThreadsTest, ConcurrentWritersLoseNothing) {
  auto store = SQLiteDb::CreateInstance(nullptr);
  ASSERT_EQ(store->Open(m_path, {"logs"}), TlmStatus::Success);
  constexpr int kThreads = 4;
  constexpr int kRows = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (store->Insert("logs", key, "v") != TlmStatus::Success) {
          ++failures;
        }
        if (!store->Scan("logs", "t" + std::to_string(t) + "_", 0)) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // The empty prefix matches every key: 4 threads with 25 rows each make 100.
  EXPECT_EQ(store->Scan("logs", "", 0).value().size(), size_t{kThreads * kRows});
}

TEST_F(SQLiteDbThreadsTest, ClosingWhileOthersWriteNeitherCrashesNorCorrupts) {
  auto store = SQLiteDb::CreateInstance(nullptr);
  ASSERT_EQ(store->Open(m_path, {"logs"}), TlmStatus::Success);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      // `i` also advances after a failed Put, and each writer has its own prefix, so no key is
      // written twice. That makes the number of rows equal to the number of successes, which the
      // last check relies on.
      for (int i = 0; !stop.load(); ++i) {
        TlmStatus status =
            store->Put("logs", "w" + std::to_string(t) + "_" + std::to_string(i), "v");
        if (status == TlmStatus::Success) {
          ++written;
        } else {
          EXPECT_EQ(status, TlmStatus::Unexpected);  // closed at that moment
        }
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    store->Close();
    ASSERT_EQ(store->Open(m_path, {"logs"}), TlmStatus::Success);
  }
  // The rounds above may end before the writers have stored anything. The store is open again by
  // now, so waiting for ten successes ends and keeps the final comparison from being 0 against 0.
  while (written.load() < 10) {
    std::this_thread::yield();
  }
  stop = true;
  for (auto& thread : writers) {
    thread.join();
  }
  EXPECT_EQ(store->Scan("logs", "w", 0).value().size(), size_t(written.load()));
}

}  // namespace
}  // namespace telemetry::store
