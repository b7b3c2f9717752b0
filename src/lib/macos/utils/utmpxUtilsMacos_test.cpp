#include "macos/utils/utmpxUtils.h"

#include <gtest/gtest.h>
#include <string.h>
#include <utmpx.h>

#include <string>
#include <vector>

#include "testSupport/loginHistory.h"
#include "testSupport/testRoot.h"

namespace telemetry::macos {
namespace {

struct Rec {
  int type;
  const char* user;
  const char* line;
  int64_t seconds;
  int64_t micros = 0;
};

constexpr int kBoot = 2;
constexpr int kLogin = 7;
constexpr int kLogout = 8;

// Writes the records oldest first, as the system appends them.
void WriteHistory(const testing::TestRoot& root, const std::vector<Rec>& records) {
  std::vector<testing::LoginHistoryRecord> history;
  for (const Rec& r : records) {
    history.push_back({r.type, r.user, r.line, r.seconds, r.micros});
  }
  testing::WriteLoginHistory(root.Path(), history);
}

int64_t Micros(SystemTimePoint time) { return time.time_since_epoch().count(); }

TEST(UtmpxUtils, TimesAreCutToWholeMilliseconds) {
  EXPECT_EQ(Micros(UtmpxUtils::ConvertToTimePoint(0, 0)), 0);
  EXPECT_EQ(Micros(UtmpxUtils::ConvertToTimePoint(1700000000, 123999)), 1700000000123000);
  EXPECT_EQ(Micros(UtmpxUtils::ConvertToTimePoint(5, 999)), 5000000);
}

TEST(UtmpxUtils, NewestMatchingRecordGivesEachTime) {
  testing::TestRoot root;
  WriteHistory(root, {
                         {kBoot, "reboot", "~", 1000},
                         {kLogin, "ada", "console", 1100, 250000},
                         {kLogout, "ada", "console", 1200},
                         {RUN_LVL, "shutdown", "~~", 1300},
                         {kBoot, "reboot", "~", 2000, 1500},
                         {kLogin, "ada", "ttys000", 2050},
                         {kLogin, "ada", "console", 2100},
                         {kLogin, "Ada", "console", 2150},
                         {kLogout, "ada", "ttys000", 2200},
                     });
  UtmpxUtils utils;
  EXPECT_EQ(Micros(utils.GetBootTime()), 2000001000);
  EXPECT_EQ(Micros(utils.GetShutdownTime()), 1300000000);
  EXPECT_EQ(Micros(utils.GetLoginTime("ada")), 2100000000);
  EXPECT_EQ(Micros(utils.GetLogoutTime("ada")), 1200000000);
  EXPECT_EQ(Micros(utils.GetLoginTime("root")), Micros(utils.GetBootTime()));
  EXPECT_EQ(Micros(utils.GetLoginTime("grace")), 0);
  EXPECT_EQ(Micros(utils.GetLogoutTime("Ada")), 0);
}

TEST(UtmpxUtils, NoHistoryGivesTheEpoch) {
  testing::TestRoot root;
  UtmpxUtils utils;
  EXPECT_EQ(Micros(utils.GetBootTime()), 0);
  EXPECT_EQ(Micros(utils.GetShutdownTime()), 0);
  EXPECT_EQ(Micros(utils.GetLoginTime("ada")), 0);
  EXPECT_EQ(utils.GetLoginUsers(), std::vector<quelt::PlatformString>{"root"});
}

TEST(UtmpxUtils, RootLoginTimeUsesAReplacementsBootTime) {
  struct Fixed : UtmpxUtils {
    SystemTimePoint GetBootTime() override { return ConvertToTimePoint(42, 0); }
  };
  testing::TestRoot root;
  Fixed utils;
  EXPECT_EQ(Micros(utils.GetLoginTime("root")), 42000000);
}

TEST(UtmpxUtils, ConsoleUsersSinceTheNewestBoot) {
  struct Case {
    const char* name;
    std::vector<Rec> history;
    std::vector<quelt::PlatformString> users;
  };
  const std::vector<Case> cases = {
      {"no console records after boot",
       {{kLogin, "old", "console", 10}, {kBoot, "reboot", "~", 20}, {kLogin, "a", "ttys000", 30}},
       {"root"}},
      {"in, out and in again: listed once",
       {{kBoot, "reboot", "~", 1},
        {kLogin, "ada", "console", 2},
        {kLogout, "ada", "console", 3},
        {kLogin, "ada", "console", 4}},
       {"root", "ada"}},
      {"newest record a log-out: not listed",
       {{kBoot, "reboot", "~", 1}, {kLogin, "ada", "console", 2}, {kLogout, "ada", "console", 3}},
       {"root"}},
      {"newest first, one entry per open log-in",
       {{kBoot, "reboot", "~", 1},
        {kLogin, "ada", "console", 2},
        {kLogin, "grace", "console", 3},
        {kLogin, "ada", "console", 4}},
       {"root", "ada", "grace", "ada"}},
      {"records before the boot do not count",
       {{kLogin, "before", "console", 1}, {kBoot, "reboot", "~", 2}, {kLogin, "after", "console", 3}},
       {"root", "after"}},
      {"no boot record: the whole history",
       {{kLogin, "ada", "console", 1}},
       {"root", "ada"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRoot root;
    WriteHistory(root, c.history);
    EXPECT_EQ(UtmpxUtils().GetLoginUsers(), c.users);
  }
}

TEST(UtmpxUtils, LongHistoryIsReadBackwardsAcrossBlocks) {
  testing::TestRoot root;
  std::vector<Rec> history{{kBoot, "reboot", "~", 5}};
  for (int i = 0; i < 300; ++i) {
    history.push_back({kLogin, "ada", "ttys001", 100 + i});
  }
  history.push_back({kLogin, "ada", "console", 1000});
  for (int i = 0; i < 150; ++i) {
    history.push_back({kLogout, "ada", "ttys001", 2000 + i});
  }
  WriteHistory(root, history);
  UtmpxUtils utils;
  EXPECT_EQ(Micros(utils.GetBootTime()), 5000000);
  EXPECT_EQ(Micros(utils.GetLoginTime("ada")), 1000000000);
  EXPECT_EQ(utils.GetLoginUsers(), (std::vector<quelt::PlatformString>{"root", "ada"}));
}

}  // namespace
}  // namespace telemetry::macos
