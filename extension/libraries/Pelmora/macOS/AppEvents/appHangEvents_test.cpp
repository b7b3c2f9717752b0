// The application hang source: its record, its folders and its seen list.
#include "AppEvents/appHangEvents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AppEvents/appEventsTestSupport.h"
#include "Common/reportTestSupport.h"
#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::AppHangEvents;
using Pelmora::HangInfo;
using Pelmora::testing::WriteReport;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

struct Record {
  std::string application, version, appPath, publisher;
  uint64_t duration;
  bool operator==(const Record&) const = default;
};

using Records = Pelmora::testing::Records<Record>;

void Collect(app_hang_event_t* event) {
  Records::add(
      {event->application, event->version, event->appPath, event->publisher, event->duration});
}

TEST(AppHangEventsRecord, EveryTextIsACopyAndNoneIsNull) {
  for (const HangInfo& hang : {HangInfo{"Example", "1.0", "/A.app/Example", "© A", 2340},
                               HangInfo{}}) {
    app_hang_event_t record;
    AppHangEvents::fill(hang, &record);
    const Record got{record.application, record.version, record.appPath, record.publisher,
                     record.duration};
    EXPECT_EQ(got, (Record{hang.application, hang.version, hang.appPath, hang.publisher,
                           hang.duration}));
    std::free(record.application);
    std::free(record.version);
    std::free(record.appPath);
    std::free(record.publisher);
  }
}

class AppHangEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Records::clear();
    Pelmora::testing::WriteAccounts(m_root, {{"alice", 1001, Home("alice")}});
  }
  std::string Home(const std::string& user) const { return m_root.Path() + "/Users/" + user; }
  std::string System(const std::string& name) const {
    return m_root.Under("/Library/Logs/DiagnosticReports/" + name);
  }

  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(AppHangEventsTest, HangReportsOfTheSystemAndTheUsersOnceEach) {
  const std::string app = m_root.Path() + "/Applications/Example.app";
  Pelmora::testing::MakeBundle(app, "1.0", "1", "© Example");
  WriteReport(System("Example_2024.hang"),
              "Path: " + app + "/Contents/MacOS/Example\nVersion: 1.0\nDuration: 2.34s\n"
              "--------\nPath: /usr/libexec/other\n");
  WriteReport(System("anythinghang"), "nothing here\n");
  WriteReport(System("report.hang.txt"), "Path: /opt/txt\n");
  WriteReport(System(".hidden.hang"), "Path: /opt/hidden\n");
  WriteReport(System("Retired/Old.hang"), "Path: /opt/retired\n");
  WriteReport(System("folder.hang/inner.hang"), "Path: /opt/inner\n");
  WriteReport(Home("alice") + "/Library/Logs/DiagnosticReports/Mine.hang",
              "Path: /Users/alice/Mine\nDuration: 2s\n");

  auto source = std::make_shared<AppHangEvents>(m_root.Path() + "/cache",
                                                Pelmora::AppHangReportParser(), 0.3);
  source->startListening(Collect);
  ASSERT_TRUE(Records::waitFor(3));
  EXPECT_THAT(Records::all(),
              UnorderedElementsAre(
                  Record{"Example", "1.0", app + "/Contents/MacOS/Example", "© Example", 2340},
                  Record{"", "", "", "", 0}, Record{"Mine", "", "/Users/alice/Mine", "", 2000}));

  WriteReport(System("Second.hang"), "Path: /opt/second\n");
  ASSERT_TRUE(Records::waitFor(4));
  EXPECT_EQ(Records::all().back(), (Record{"second", "", "/opt/second", "", 0}));
  source->stopListening();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(Records::all().size(), 4u);
}

TEST_F(AppHangEventsTest, AZeroIntervalStartsNothing) {
  auto source = std::make_shared<AppHangEvents>(m_root.Path() + "/cache",
                                                Pelmora::AppHangReportParser(), 0);
  source->startListening(Collect);
  EXPECT_THAT(m_log.lines(),
              ElementsAre("error: AppHangEvents: the interval 0 is not a positive number of "
                          "seconds; no scans are started."));
}

}  // namespace
