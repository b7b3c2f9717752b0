// The application crash source: its record, its folders, its seen list and its stop.
#include "AppEvents/appCrashEvents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AppEvents/appEventsTestSupport.h"
#include "Common/reportTestSupport.h"
#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::AppCrashEvents;
using Pelmora::CrashInfo;
using Pelmora::testing::WriteReport;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

using Records = Pelmora::testing::Records<std::string>;

// The application paths of the records.
void Collect(app_crash_event_t* event) { Records::add(event->appPath); }

// The part after the text of a fixed array is all zero.
bool ZeroAfterText(const char* array, size_t size) {
  // The bounded length keeps the read inside an array that has no terminator. The length then
  // equals the size, the loop has nothing to look at, and the last line returns false.
  const size_t length = strnlen(array, size);
  for (size_t i = length; i < size; ++i) {
    if (array[i] != '\0') {
      return false;
    }
  }
  return length < size;
}

TEST(AppCrashEventsRecord, CopiesEveryFieldAndCutsTextsToTheirArrays) {
  CrashInfo crash;
  crash.application = "com.example.Example";
  // The prefix has 14 bytes and the filler 1086, together 1100, of which the record is expected to
  // keep the first 1023.
  crash.appPath = "/Applications/" + std::string(1100 - 14, 'p');
  crash.crashTime = 1705312800123;
  crash.version = "1.0 (1)";
  // Longer than its array too: 255 of the 300 characters are expected to remain, followed by the
  // terminator.
  crash.publisher = std::string(300, 'c');
  crash.user = "alice";
  crash.moduleTimeStamp = 2000;
  crash.module = "Helper";
  crash.modulePath = "/Applications/Example.app/Helper";
  crash.moduleVersion = "2.1";
  crash.appTimeStamp = 1000;
  ASSERT_EQ(crash.appPath.size(), 1100u);

  app_crash_event_t record;
  // A nonzero pattern, so that a field or a tail of an array which fill() does not write cannot
  // pass as zero.
  std::memset(&record, 0x55, sizeof(record));
  AppCrashEvents::fill(crash, &record);
  EXPECT_STREQ(record.application, "com.example.Example");
  EXPECT_EQ(std::string(record.appPath), crash.appPath.substr(0, 1023));
  EXPECT_EQ(record.crashTime, 1705312800123u);
  EXPECT_STREQ(record.version, "1.0 (1)");
  EXPECT_EQ(std::string(record.publisher), std::string(255, 'c'));
  EXPECT_STREQ(record.user, "alice");
  EXPECT_EQ(record.moduleTimeStamp, 2000u);
  EXPECT_STREQ(record.module, "Helper");
  EXPECT_STREQ(record.modulePath, "/Applications/Example.app/Helper");
  EXPECT_STREQ(record.moduleVersion, "2.1");
  EXPECT_EQ(record.appTimeStamp, 1000u);
  // Goes through the text arrays one by one, since the comparisons above stop at the first
  // terminator and say nothing about the bytes behind it.
  for (const auto& [array, size] : std::vector<std::pair<const char*, size_t>>{
           {record.application, sizeof(record.application)},
           {record.appPath, sizeof(record.appPath)},
           {record.version, sizeof(record.version)},
           {record.publisher, sizeof(record.publisher)},
           {record.user, sizeof(record.user)},
           {record.module, sizeof(record.module)},
           {record.modulePath, sizeof(record.modulePath)},
           {record.moduleVersion, sizeof(record.moduleVersion)}}) {
    EXPECT_TRUE(ZeroAfterText(array, size));
  }
}

class AppCrashEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Records::clear();
    // The account without a home folder has to be passed over without disturbing the two around
    // it; reports are expected from both "alice" and "bob".
    Pelmora::testing::WriteAccounts(m_root, {{"alice", 1001, Home("alice")},
                                             {"nohome", 1002, ""},
                                             {"bob", 1003, Home("bob")}});
  }
  std::shared_ptr<AppCrashEvents> Make(double interval) {
    return std::make_shared<AppCrashEvents>(m_root.Path() + "/cache",
                                            Pelmora::CrashReportParser(), interval);
  }
  // Already a full path below the test's root, since it is also what the account database gives as
  // the home folder.
  std::string Home(const std::string& user) const { return m_root.Path() + "/Users/" + user; }
  std::string System(const std::string& name) const {
    return m_root.Under("/Library/Logs/DiagnosticReports/" + name);
  }
  std::string OfUser(const std::string& user, const std::string& name) const {
    return Home(user) + "/Library/Logs/DiagnosticReports/" + name;
  }

  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(AppCrashEventsTest, ReportsOfTheSystemAndOfEveryUserOnceEach) {
  // Seven reports are written and four are expected. The panic report names no application,
  // "Deep.crash" lies in a subfolder that is not one of the report folders, and "Mine.crash.txt"
  // has the wrong ending.
  WriteReport(System("Example-2024.crash"), "Path: /Applications/System.app/S\n");
  WriteReport(System("Retired/Old.crash"), "Path: /Applications/Retired.app/R\n");
  WriteReport(System("Kernel.ips"), "{\"panicString\":\"panic(x): y\"}");
  WriteReport(System("Sub/Deep.crash"), "Path: /Applications/Deep.app/D\n");
  WriteReport(OfUser("alice", "Mine-2024.ips"),
              "{\"app_name\":\"Mine\"}\n{\"procPath\":\"/Users/alice/Mine.app/M\"}");
  WriteReport(OfUser("bob", "Retired/Gone.crash"), "Path: /Applications/Bob.app/B\n");
  WriteReport(OfUser("bob", "Mine.crash.txt"), "Path: /Applications/Txt.app/T\n");

  auto source = Make(0.3);
  const auto started = Clock::now();
  source->startListening(Collect);
  ASSERT_TRUE(Records::waitFor(4));
  // The first scan comes one interval after the start, here 300 milliseconds; the check allows the
  // timer to be 10 milliseconds early.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(290));
  // Compares the set of paths only; the order in which the four arrive is left open.
  EXPECT_THAT(Records::all(), UnorderedElementsAre("/Applications/System.app/S",
                                               "/Applications/Retired.app/R",
                                               "/Users/alice/Mine.app/M",
                                               "/Applications/Bob.app/B"));

  // Moved into a Retired folder: not again; new in a user's folder: delivered.
  telemetry::testing::MakeFolders(OfUser("alice", "Retired"));
  // The rename keeps the file itself and changes only its folder, which is what the list of
  // handled reports has to recognise.
  std::filesystem::rename(OfUser("alice", "Mine-2024.ips"),
                          OfUser("alice", "Retired/Mine-2024.ips"));
  WriteReport(OfUser("alice", "Next.crash"), "Path: /Applications/Next.app/N\n");
  // Four earlier records and one new one. A second delivery of the moved report would raise the
  // total, which the last check of this test would notice.
  ASSERT_TRUE(Records::waitFor(5));
  EXPECT_EQ(Records::all().back(), "/Applications/Next.app/N");

  source->stopListening();
  WriteReport(System("Late.crash"), "Path: /Applications/Late.app/L\n");
  // Spans three intervals of 0.3 seconds, time enough for a scan that was still being started to
  // deliver the late report.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(Records::all().size(), 5u);
}

TEST_F(AppCrashEventsTest, AZeroIntervalStartsNothing) {
  auto source = Make(0);
  source->startListening(Collect);
  // Matches the complete list of captured lines, so any further line would fail the test as well.
  EXPECT_THAT(m_log.lines(),
              ElementsAre("error: AppCrashEvents: the interval 0 is not a positive number of "
                          "seconds; no scans are started."));
}

}  // namespace
