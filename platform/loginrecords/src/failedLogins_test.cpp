/*
 * Tests the reader directly, step by step on one thread, and then the whole watch with its thread
 * and inotify. Each test has a root folder of its own, where records are appended, cut and rotated
 * as on a real system. Records are compared as one line of text, so a failure shows all their
 * fields.
 */
#include "loginrecords/FailedLogins.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <utmpx.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "testSupport/loginHistory.h"
#include "testSupport/testRoot.h"

namespace platform::loginrecords {
namespace {

using telemetry::testing::AppendFailedLogins;
using telemetry::testing::kFailedLoginRecord;
using telemetry::testing::LoginHistoryRecord;
using telemetry::testing::TestRoot;

// A failed log-on as Linux's programs record it.
LoginHistoryRecord Failed(const std::string& name, const std::string& line, int64_t seconds,
                          int pid = 4242, const std::string& host = "") {
  // The 250000 is microseconds, which is why the expected times end in ".250000000".
  return {kFailedLoginRecord, name, line, seconds, 250000, pid, host};
}

// "-" stands for a withheld name. The nanoseconds are printed without leading zeros, so a time of
// exactly 2 seconds reads "2.0".
std::string Describe(const FailedLogin& login) {
  return login.account.value_or("-") + "|" + login.line + "|" + login.host + "|" +
         std::to_string(login.pid) + "|" + std::to_string(login.time.tv_sec) + "." +
         std::to_string(login.time.tv_nsec);
}

class FailedLoginsTest : public ::testing::Test {
 protected:
  // The folder must exist before anything is appended or watched; the file itself is left out, so
  // that tests can begin without it.
  FailedLoginsTest() { telemetry::testing::MakeFolders(m_root.Under("/var/log")); }
  std::string Path() const { return m_root.Under(kFailedLoginsPath); }
  void Append(const std::vector<LoginHistoryRecord>& records) {
    AppendFailedLogins(m_root.Path(), records);
  }
  void AppendBytes(const std::string& bytes) {
    std::ofstream(Path(), std::ios::binary | std::ios::app) << bytes;
  }
  // What one read gives now, and whether it says more waits.
  std::vector<std::string> Read(FailedLoginReader& reader, bool* more = nullptr) {
    std::vector<std::string> seen;
    const bool rest = reader.ReadNew([&](const FailedLogin& login) { seen.push_back(Describe(login)); });
    if (more) {
      *more = rest;
    }
    return seen;
  }

  TestRoot m_root;
};

TEST_F(FailedLoginsTest, OnlyWhatIsAppendedAfterTheStartAndOnlyAnAccountsName) {
  Append({Failed("root", "tty1", 100)});
  FailedLoginReader reader(Path());
  // The first call sets the starting point, so this read must come before the appends that the
  // test expects to see.
  EXPECT_TRUE(Read(reader).empty()) << "the history is not reported";
  EXPECT_TRUE(Read(reader).empty());
  // A password typed as the name stays behind; so does a name that is no account here.
  Append({Failed("daemon", "ssh:notty", 200, 77, "192.0.2.7"), Failed("hunter2", ":0", 300),
          {0, "", "", 0}, Failed("", "tty2", 400)});
  // Four records were appended and three are expected: the one of type 0 is passed over. The name
  // that is no account and the empty one both come out as "-", with their other fields intact.
  EXPECT_EQ(Read(reader), (std::vector<std::string>{"daemon|ssh:notty|192.0.2.7|77|200.250000000",
                                                    "-|:0||4242|300.250000000",
                                                    "-|tty2||4242|400.250000000"}));
  EXPECT_TRUE(Read(reader).empty());
}

TEST_F(FailedLoginsTest, TheFileFollowedThroughTornWritesCutsAndRotation) {
  FailedLoginReader missing(Path());
  EXPECT_TRUE(Read(missing).empty()) << "no file yet";
  Append({Failed("root", "tty1", 1)});
  EXPECT_EQ(Read(missing), std::vector<std::string>{"root|tty1||4242|1.250000000"})
      << "a file made after the start is all new";

  // A second reader, started with one record in the file, takes that record as history and begins
  // after it.
  FailedLoginReader reader(Path());
  Read(reader);
  // Half a record is one being written: it is read once whole.
  struct utmpx entry {};
  entry.ut_type = LOGIN_PROCESS;
  strncpy(entry.ut_user, "root", sizeof(entry.ut_user));
  strncpy(entry.ut_line, "tty3", sizeof(entry.ut_line));
  entry.ut_tv.tv_sec = 2;
  const std::string bytes(reinterpret_cast<const char*>(&entry), sizeof(entry));
  // 100 bytes are less than one record, so the reader finds no whole record and leaves its offset
  // where it was.
  AppendBytes(bytes.substr(0, 100));
  EXPECT_TRUE(Read(reader).empty());
  AppendBytes(bytes.substr(100));
  EXPECT_EQ(Read(reader), std::vector<std::string>{"root|tty3||0|2.0"});

  // Cut short: read again from its start.
  ASSERT_EQ(::truncate(Path().c_str(), 0), 0);
  Append({Failed("root", "tty1", 3)});
  EXPECT_EQ(Read(reader), std::vector<std::string>{"root|tty1||4242|3.250000000"});

  // Rotated: the old file's last record, then the new file's.
  Append({Failed("root", "tty1", 4)});
  ASSERT_EQ(::rename(Path().c_str(), (Path() + ".1").c_str()), 0);
  Append({Failed("root", "tty1", 5)});
  // The renamed file is still open in the reader and has one unread record. That one comes first,
  // then the new file from its start, both within a single read.
  EXPECT_EQ(Read(reader), (std::vector<std::string>{"root|tty1||4242|4.250000000",
                                                    "root|tty1||4242|5.250000000"}));

  // A link in its place is not followed.
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  std::filesystem::create_symlink(Path() + ".1", Path());
  Append({Failed("root", "tty1", 6)});
  // lstat sees the link itself, which is not a regular file, so the reader drops the old file and
  // opens nothing.
  EXPECT_TRUE(Read(reader).empty());
}

TEST_F(FailedLoginsTest, ALongRunIsReadInBoundedSteps) {
  FailedLoginReader reader(Path());
  Read(reader);
  std::vector<LoginHistoryRecord> many;
  // 256 * 2 + 3 = 515 records, read as 256, 256 and 3. The last batch is short of the budget,
  // which is how the reader knows that nothing more waits.
  for (size_t i = 0; i < kRecordsPerRead * 2 + 3; ++i) {
    many.push_back(Failed("root", "ssh:notty", static_cast<int64_t>(i)));
  }
  Append(many);
  bool more = false;
  EXPECT_EQ(Read(reader, &more).size(), kRecordsPerRead);
  EXPECT_TRUE(more);
  EXPECT_EQ(Read(reader, &more).size(), kRecordsPerRead);
  EXPECT_EQ(Read(reader, &more).size(), 3u);
  EXPECT_FALSE(more);
}

TEST_F(FailedLoginsTest, AWatchTellsEachNewRecordOnItsThread) {
  // The listener uses these from the watch's thread, so they are declared before the watch and
  // outlive it, even when a failed assertion leaves the test early.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  auto watch = WatchFailedLogins([&](const FailedLogin& login) {
    std::lock_guard lock(mutex);
    seen.push_back(Describe(login));
    changed.notify_all();
  });
  ASSERT_TRUE(watch);
  auto waitFor = [&](size_t count) {
    std::unique_lock lock(mutex);
    // The limit of 20 seconds is well above the 5 of kRecheck, so a change that inotify did not
    // announce is still found in time.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= count; });
  };
  // The file is made while the watch runs (in the folder it has), then written to, then rotated.
  Append({Failed("root", "tty1", 1)});
  // Each step waits for its records before the next change, which keeps the order of the expected
  // list fixed.
  ASSERT_TRUE(waitFor(1));
  Append({Failed("root", ":0", 2), Failed("nobody-here", "ssh:notty", 3)});
  ASSERT_TRUE(waitFor(3));
  ASSERT_EQ(::rename(Path().c_str(), (Path() + ".1").c_str()), 0);
  Append({Failed("root", "tty2", 4)});
  ASSERT_TRUE(waitFor(4));
  // Ends the thread before the comparison, so `seen` can no longer change. It must come before the
  // lock: a listener call waiting for the mutex would otherwise keep the join from finishing.
  watch.reset();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"root|tty1||4242|1.250000000",
                                            "root|:0||4242|2.250000000",
                                            "-|ssh:notty||4242|3.250000000",
                                            "root|tty2||4242|4.250000000"}));
}

}  // namespace
}  // namespace platform::loginrecords
