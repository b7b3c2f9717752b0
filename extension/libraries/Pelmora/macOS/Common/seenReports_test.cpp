// Which reports a source reads at a scan, and what the seen list then holds.
#include "Common/seenReports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
using Pelmora::FileListing;
using Pelmora::ParsedReport;
using Pelmora::ReportOutcome;
using Pelmora::SeenReports;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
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
  // startScan over a listing of these paths, each folder complete; the paths it gives.
  static Strings Start(SeenReports& seen, const Strings& paths) {
    return Paths(seen.startScan(FileListing::ofPaths(paths)));
  }
  static Strings Paths(const std::vector<Pelmora::ListedFile>& files) {
    Strings paths;
    for (const auto& file : files) {
      paths.push_back(file.path);
    }
    return paths;
  }

  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(SeenReportsTest, AReportIsListedOnceHandledAndReadAgainUntilThen) {
  const std::string a = Report("a.panic");
  const std::string b = Report("b.panic");
  const std::string c = Report("c.panic");
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);

  EXPECT_THAT(Start(seen, {a, b, c}), ElementsAre(a, b, c));
  seen.handled(c);
  seen.handled(a);
  seen.finishScan();  // b was neither handled nor failed: its record was not delivered
  EXPECT_EQ(Cached(), (Strings{a, c}));

  EXPECT_THAT(Start(seen, {a, b, c}), ElementsAre(b));
  seen.handled(b);
  seen.finishScan();
  EXPECT_EQ(Cached(), (Strings{a, b, c}));

  // A new source over the same cache file.
  SeenReports next(Cache(), SeenReports::Matching::exactPath);
  EXPECT_THAT(Start(next, {a, b, c}), IsEmpty());
  next.finishScan();
}

TEST_F(SeenReportsTest, AReportThatCannotBeReadIsTriedAFewScans) {
  const std::string a = Report("a.panic");
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);
  for (int scan = 1; scan <= SeenReports::kReadAttempts; ++scan) {
    ASSERT_THAT(Start(seen, {a}), ElementsAre(a)) << scan;
    seen.failed(a);
    seen.finishScan();
  }
  EXPECT_EQ(Cached(), (Strings{a}));
  EXPECT_THAT(Start(seen, {a}), IsEmpty());
  seen.finishScan();
}

TEST_F(SeenReportsTest, AReportChangedJustNowWaitsForALaterScan) {
  const std::string a = Fresh("a.panic");
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);
  EXPECT_THAT(Start(seen, {a}), IsEmpty());
  seen.finishScan();
  EXPECT_FALSE(std::filesystem::exists(Cache()));
  bool logged = false;
  for (const std::string& line : m_log.lines()) {
    logged |= line == "debug: Report " + a + " changed just now; it is read at a later scan.";
  }
  EXPECT_TRUE(logged);

  Report("a.panic");
  EXPECT_THAT(Start(seen, {a}), ElementsAre(a));
  seen.finishScan();
}

TEST_F(SeenReportsTest, AReportMovedIntoRetiredIsSeenWhereTheSourceSaysSo) {
  const std::string folder = m_root.Path() + "/reports";
  const std::string before = folder + "/x.panic";
  const std::string retired = folder + "/Retired/x.panic";
  telemetry::testing::MakeFolders(folder + "/Retired");
  const auto list = [&] {
    return Pelmora::listFiles({"panic"}, {Pelmora::GuardedFolder{folder, ""},
                                          Pelmora::GuardedFolder{folder, "Retired"}});
  };
  for (const auto matching : {SeenReports::Matching::movedToRetired,
                              SeenReports::Matching::exactPath}) {
    std::filesystem::remove(Cache());
    Report("x.panic");
    SeenReports seen(Cache(), matching);
    EXPECT_THAT(Paths(seen.startScan(list())), ElementsAre(before));
    seen.handled(before);
    seen.finishScan();
    std::filesystem::rename(before, retired);
    const Strings read = Paths(seen.startScan(list()));
    seen.finishScan();
    if (matching == SeenReports::Matching::movedToRetired) {
      EXPECT_THAT(read, IsEmpty());
      // The list follows the report to where it lies now.
      EXPECT_EQ(Cached(), (Strings{retired}));
    } else {
      EXPECT_THAT(read, ElementsAre(retired));
    }
    std::filesystem::remove(retired);
  }
}

TEST_F(SeenReportsTest, WhatWasHandledStaysSeenWhenTheCacheCannotBeWritten) {
  WriteFile(m_root.Path() + "/blocked", "a file where the cache folder would be");
  const std::string a = Report("a.panic");
  SeenReports seen(m_root.Path() + "/blocked/panic.plist", SeenReports::Matching::exactPath);
  Start(seen, {a});
  seen.handled(a);
  seen.finishScan();
  EXPECT_THAT(Start(seen, {a}), IsEmpty());
  seen.finishScan();
}

TEST_F(SeenReportsTest, TheListKeepsItsOldContentWhenNothingIsFoundAndDropsWhatWentAway) {
  const std::string a = Report("a.panic");
  const std::string b = Report("b.panic");
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);
  Start(seen, {a, b});
  seen.handled(a);
  seen.handled(b);
  seen.finishScan();

  EXPECT_THAT(Start(seen, {}), IsEmpty());
  seen.finishScan();
  EXPECT_EQ(Cached(), (Strings{a, b}));

  EXPECT_THAT(Start(seen, {b}), IsEmpty());
  seen.finishScan();
  EXPECT_EQ(Cached(), (Strings{b}));
  // Gone while another report was found: it counts as new when it comes back.
  EXPECT_THAT(Start(seen, {a, b}), ElementsAre(a));
  seen.finishScan();
}

TEST_F(SeenReportsTest, AScanEndsAtTheFirstRecordThatIsNotDelivered) {
  const Strings reports = {Report("1.panic"), Report("2.panic"), Report("3.panic"),
                           Report("4.panic")};
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);
  Strings read;
  Strings delivered;
  seen.scan(
      FileListing::ofPaths(reports),
      [&](const Pelmora::ReportLocation& location) {
        const std::string& path = location.path;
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
  EXPECT_THAT(Start(seen, reports), ElementsAre(reports[2], reports[3]));
  seen.finishScan();
}

TEST_F(SeenReportsTest, WhatAFolderHeldStaysSeenWhileTheFolderIsNotListedWhole) {
  const std::string home = m_root.Path() + "/home/alice";
  const std::string folder = home + "/Library/Logs/DiagnosticReports";
  const std::string machine = m_root.Path() + "/system";
  const std::string a = folder + "/a.hang";
  const std::string b = folder + "/b.hang";
  Pelmora::testing::WriteReport(a, "report");
  Pelmora::testing::WriteReport(b, "report");
  telemetry::testing::MakeFolders(machine);
  const Pelmora::GuardedFolder hers{home, "Library/Logs/DiagnosticReports"};
  const Pelmora::GuardedFolder system{machine, ""};
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);
  const auto scan = [&](const std::vector<Pelmora::GuardedFolder>& folders) {
    const Strings read = Paths(seen.startScan(Pelmora::listFiles({"hang"}, folders)));
    for (const std::string& path : read) {
      seen.handled(path);
    }
    seen.finishScan();
    return read;
  };
  EXPECT_THAT(scan({system, hers}), UnorderedElementsAre(a, b));

  // Her folder swapped for a link to itself: it is not listed, and what it held stays seen.
  std::filesystem::rename(folder, folder + "-moved");
  ASSERT_EQ(::symlink((folder + "-moved").c_str(), folder.c_str()), 0);
  const std::string c = machine + "/c.hang";
  Pelmora::testing::WriteReport(c, "report");
  EXPECT_THAT(scan({system, hers}), ElementsAre(c));
  EXPECT_THAT(*Cached(), UnorderedElementsAre(a, b, c));
  // A scan to which the account database gave no users.
  EXPECT_THAT(scan({system}), IsEmpty());
  EXPECT_THAT(*Cached(), UnorderedElementsAre(a, b, c));
  SeenReports restarted(Cache(), SeenReports::Matching::exactPath);
  EXPECT_THAT(Paths(restarted.startScan(Pelmora::listFiles({"hang"}, {system}))), IsEmpty());
  restarted.finishScan();

  // The folder back: nothing is read twice, a new report is.
  std::filesystem::remove(folder);
  std::filesystem::rename(folder + "-moved", folder);
  const std::string d = folder + "/d.hang";
  Pelmora::testing::WriteReport(d, "report");
  EXPECT_THAT(scan({system, hers}), ElementsAre(d));
  // Gone from a folder that was listed whole: dropped from the list.
  std::filesystem::remove(a);
  EXPECT_THAT(scan({system, hers}), IsEmpty());
  EXPECT_THAT(*Cached(), UnorderedElementsAre(b, c, d));
}

TEST_F(SeenReportsTest, AScanReadsABoundedNumberOfEachFoldersReports) {
  Strings many;
  for (size_t i = 0; i < SeenReports::kReadsPerFolder + 5; ++i) {
    many.push_back(Report("many/" + std::to_string(i) + ".panic"));
  }
  const std::string other = Report("other/1.panic");
  Strings all = many;
  all.push_back(other);
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);

  const Strings first = Start(seen, all);
  EXPECT_EQ(first.size(), SeenReports::kReadsPerFolder + 1);
  EXPECT_EQ(first.back(), other);  // the other folder's report is not kept waiting
  for (const std::string& path : first) {
    seen.handled(path);
  }
  seen.finishScan();
  // The rest at the next scan.
  EXPECT_EQ(Start(seen, all), Strings(many.end() - 5, many.end()));
  seen.finishScan();
}

TEST_F(SeenReportsTest, AFolderOverItsBoundIsLoggedOnceWhileItStaysOver) {
  const std::string a = Report("a.panic");
  // Warnings reach the unified log as errors.
  const std::string line = "error: Report folder " + m_root.Path() + "/reports holds " +
                           std::to_string(SeenReports::kFilesPerFolder + 7) + " reports; only the " +
                           std::to_string(SeenReports::kFilesPerFolder) + " newest are read.";
  FileListing over = FileListing::ofPaths({a});
  over.folders[0].passedOver = 7;
  SeenReports seen(Cache(), SeenReports::Matching::exactPath);
  const auto count = [&] {
    const Strings lines = m_log.lines();
    return std::count(lines.begin(), lines.end(), line);
  };
  for (int scan = 0; scan < 3; ++scan) {
    seen.startScan(over);
    seen.finishScan();
  }
  EXPECT_EQ(count(), 1);
  seen.startScan(FileListing::ofPaths({a}));
  seen.finishScan();
  seen.startScan(over);
  seen.finishScan();
  EXPECT_EQ(count(), 2);
}

}  // namespace
