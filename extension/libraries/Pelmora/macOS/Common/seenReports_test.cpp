// Which reports a source reads at a scan, and what the seen list then holds.
#include "Common/seenReports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/commonUtils.h"
#include "Common/reportTestSupport.h"
#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::CommonUtils;
using Pelmora::ParsedReport;
using Pelmora::ReportOutcome;
using Pelmora::SeenReports;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

class SeenReportsTest : public ::testing::Test {
 protected:
  // A report written a while ago.
  std::string Report(const std::string& name) {
    const std::string path = m_root.Path() + "/reports/" + name;
    Pelmora::testing::WriteReport(path, "report");
    return path;
  }
  // A report written just now.
  std::string Fresh(const std::string& name) {
    const std::string path = m_root.Path() + "/reports/" + name;
    WriteFile(path, "report");
    return path;
  }
  std::string Cache() const { return m_root.Path() + "/cache/panic.plist"; }
  std::optional<Strings> Cached() const { return CommonUtils::loadCachedStringArray(Cache()); }

  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(SeenReportsTest, AReportIsListedOnceHandledAndReadAgainUntilThen) {
  const std::string a = Report("a.panic");
  const std::string b = Report("b.panic");
  const std::string c = Report("c.panic");
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);

  EXPECT_THAT(seen.startScan({a, b, c}), ElementsAre(a, b, c));
  seen.handled(c);
  seen.handled(a);
  seen.finishScan();  // b was neither handled nor failed: its record was not delivered
  EXPECT_EQ(Cached(), (Strings{a, c}));

  EXPECT_THAT(seen.startScan({a, b, c}), ElementsAre(b));
  seen.handled(b);
  seen.finishScan();
  EXPECT_EQ(Cached(), (Strings{a, b, c}));

  // A new source over the same cache file.
  SeenReports next(Cache(), SeenReports::Matching::exactPath);
  EXPECT_THAT(next.startScan({a, b, c}), IsEmpty());
  next.finishScan();
}

TEST_F(SeenReportsTest, AReportThatCannotBeReadIsTriedAFewScans) {
  const std::string a = Report("a.panic");
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);
  for (int scan = 1; scan <= SeenReports::kReadAttempts; ++scan) {
    ASSERT_THAT(seen.startScan({a}), ElementsAre(a)) << scan;
    seen.failed(a);
    seen.finishScan();
  }
  EXPECT_EQ(Cached(), (Strings{a}));
  EXPECT_THAT(seen.startScan({a}), IsEmpty());
  seen.finishScan();
}

TEST_F(SeenReportsTest, AReportChangedJustNowWaitsForALaterScan) {
  const std::string a = Fresh("a.panic");
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);
  EXPECT_THAT(seen.startScan({a}), IsEmpty());
  seen.finishScan();
  EXPECT_FALSE(std::filesystem::exists(Cache()));
  bool logged = false;
  for (const std::string& line : m_log.lines()) {
    logged |= line == "debug: Report " + a + " changed just now; it is read at a later scan.";
  }
  EXPECT_TRUE(logged);

  Report("a.panic");
  EXPECT_THAT(seen.startScan({a}), ElementsAre(a));
  seen.finishScan();
}

TEST_F(SeenReportsTest, AReportMovedIntoRetiredIsSeenWhereTheSourceSaysSo) {
  const std::string before = Report("x.panic");
  const std::string retired = Report("Retired/x.panic");
  for (const auto matching : {SeenReports::Matching::movedToRetired,
                              SeenReports::Matching::exactPath}) {
    std::filesystem::remove(Cache());
    SeenReports seen(Cache(), matching);
    seen.startScan({before});
    seen.handled(before);
    seen.finishScan();
    std::filesystem::remove(before);
    const Strings read = seen.startScan({retired});
    seen.finishScan();
    if (matching == SeenReports::Matching::movedToRetired) {
      EXPECT_THAT(read, IsEmpty());
      // The list follows the report to where it lies now.
      EXPECT_EQ(Cached(), (Strings{retired}));
    } else {
      EXPECT_THAT(read, ElementsAre(retired));
    }
    Report("x.panic");
  }
}

TEST_F(SeenReportsTest, WhatWasHandledStaysSeenWhenTheCacheCannotBeWritten) {
  WriteFile(m_root.Path() + "/blocked", "a file where the cache folder would be");
  const std::string a = Report("a.panic");
  SeenReports seen(m_root.Path() + "/blocked/panic.plist", SeenReports::Matching::exactPath);
  seen.startScan({a});
  seen.handled(a);
  seen.finishScan();
  EXPECT_THAT(seen.startScan({a}), IsEmpty());
  seen.finishScan();
}

TEST_F(SeenReportsTest, TheListKeepsItsOldContentWhenNothingIsFoundAndDropsWhatWentAway) {
  const std::string a = Report("a.panic");
  const std::string b = Report("b.panic");
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);
  seen.startScan({a, b});
  seen.handled(a);
  seen.handled(b);
  seen.finishScan();

  EXPECT_THAT(seen.startScan({}), IsEmpty());
  seen.finishScan();
  EXPECT_EQ(Cached(), (Strings{a, b}));

  EXPECT_THAT(seen.startScan({b}), IsEmpty());
  seen.finishScan();
  EXPECT_EQ(Cached(), (Strings{b}));
  // Gone while another report was found: it counts as new when it comes back.
  EXPECT_THAT(seen.startScan({a, b}), ElementsAre(a));
  seen.finishScan();
}

TEST_F(SeenReportsTest, AScanEndsAtTheFirstRecordThatIsNotDelivered) {
  const Strings reports = {Report("1.panic"), Report("2.panic"), Report("3.panic"),
                           Report("4.panic")};
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);
  Strings read;
  Strings delivered;
  seen.scan(
      reports,
      [&](const std::string& path) {
        read.push_back(path);
        ParsedReport<std::string> report;
        report.outcome = path == reports[0] ? ReportOutcome::notOfKind : ReportOutcome::parsed;
        report.info = path;
        return report;
      },
      [&](const std::string& info) {
        if (info == reports[2]) {
          return false;  // the source was stopped
        }
        delivered.push_back(info);
        return true;
      });
  EXPECT_EQ(read, (Strings{reports[0], reports[1], reports[2]}));
  EXPECT_EQ(delivered, (Strings{reports[1]}));
  EXPECT_EQ(Cached(), (Strings{reports[0], reports[1]}));
  EXPECT_THAT(seen.startScan(reports), ElementsAre(reports[2], reports[3]));
  seen.finishScan();
}

}  // namespace
