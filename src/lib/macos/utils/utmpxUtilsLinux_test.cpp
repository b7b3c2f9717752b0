// The console's log-ins and log-outs in a history as Linux writes it: log-ins on the seat's
// terminals and displays, log-outs that name only their line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "macos/utils/utmpxUtils.h"
#include "testSupport/loginHistory.h"
#include "testSupport/testRoot.h"

namespace telemetry::macos {
namespace {

using testing::kBootRecord;
using testing::kLoginRecord;
using testing::kLogoutRecord;
using History = std::vector<testing::LoginHistoryRecord>;
using Users = std::vector<quelt::PlatformString>;

int64_t Seconds(SystemTimePoint time) { return time.time_since_epoch().count() / 1000000; }

TEST(UtmpxUtilsLinux, TheConsoleIsTheSeatsTerminalsAndDisplays) {
  struct Case {
    const char* line;
    bool console;
  };
  // The rule itself is loginrecords/ConsoleLines.h's; here, that both kinds of record follow it.
  const std::vector<Case> cases = {
      {"console", true}, {"tty1", true},     {":0", true},       {"seat0", true},
      {"pts/0", false},  {"ttyS0", false},   {"ssh:notty", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::TestRoot root;
    testing::WriteLoginHistory(root.Path(), {{kBootRecord, "reboot", "~", 100},
                                             {kLoginRecord, "ada", c.line, 200},
                                             {kLogoutRecord, "", c.line, 300}});
    UtmpxUtils utils;
    EXPECT_EQ(Seconds(utils.GetLoginTime("ada")), c.console ? 200 : 0);
    EXPECT_EQ(Seconds(utils.GetLogoutTime("ada")), c.console ? 300 : 0);
  }
}

TEST(UtmpxUtilsLinux, ALogoutWithoutANameEndsTheNewestLoginBeforeItOnItsLine) {
  struct Case {
    const char* name;
    History history;
    int64_t adaLogout;
    int64_t bobLogout;
  };
  const std::vector<Case> cases = {
      {"each line's log-out is its own log-in's",
       {{kLoginRecord, "ada", "tty1", 100},
        {kLoginRecord, "bob", "tty2", 110},
        {kLogoutRecord, "", "tty2", 120},
        {kLogoutRecord, "", "tty1", 130}},
       130, 120},
      {"the session that began last on the line",
       {{kLoginRecord, "ada", ":0", 100}, {kLoginRecord, "bob", ":0", 110},
        {kLogoutRecord, "", ":0", 120}},
       0, 120},
      {"the first log-out after the log-in is when it ended",
       {{kLoginRecord, "ada", "tty1", 100}, {kLogoutRecord, "", "tty1", 105},
        {kLogoutRecord, "", "tty1", 109}},
       105, 0},
      {"the newest of interleaved sessions",
       {{kLoginRecord, "ada", "tty1", 100},
        {kLoginRecord, "ada", "tty2", 105},
        {kLogoutRecord, "", "tty2", 110},
        {kLogoutRecord, "", "tty1", 130}},
       130, 0},
      {"a log-out naming its user counts for that user",
       {{kLoginRecord, "ada", "tty1", 100}, {kLogoutRecord, "ada", "tty1", 140}},
       140, 0},
      {"no session lasts across a boot",
       {{kLoginRecord, "ada", "tty1", 100}, {kBootRecord, "reboot", "~", 200},
        {kLogoutRecord, "", "tty1", 210}},
       0, 0},
      {"a pseudo-terminal's log-out is no console log-out",
       {{kLoginRecord, "ada", "tty1", 100}, {kLoginRecord, "ada", "pts/0", 110},
        {kLogoutRecord, "", "pts/0", 120}},
       0, 0},
      {"a log-out before any log-in on its line ends nothing",
       {{kLogoutRecord, "", "tty3", 90}, {kLoginRecord, "ada", "tty3", 100}},
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRoot root;
    testing::WriteLoginHistory(root.Path(), c.history);
    UtmpxUtils utils;
    EXPECT_EQ(Seconds(utils.GetLogoutTime("ada")), c.adaLogout);
    EXPECT_EQ(Seconds(utils.GetLogoutTime("bob")), c.bobLogout);
  }
}

TEST(UtmpxUtilsLinux, LoginUsersAreTheOpenConsoleSessionsSinceTheBoot) {
  struct Case {
    const char* name;
    History history;
    Users users;
  };
  const std::vector<Case> cases = {
      {"a terminal and a display, newest first",
       {{kBootRecord, "reboot", "~", 1},
        {kLoginRecord, "ada", "tty1", 2},
        {kLoginRecord, "bob", ":0", 3},
        {kLoginRecord, "ada", "pts/0", 4}},
       {"root", "bob", "ada"}},
      {"a blank log-out ends its line's session only",
       {{kBootRecord, "reboot", "~", 1},
        {kLoginRecord, "ada", "tty1", 2},
        {kLoginRecord, "ada", "tty2", 3},
        {kLogoutRecord, "", "tty2", 4}},
       {"root", "ada"}},
      {"out and in again on the line",
       {{kBootRecord, "reboot", "~", 1},
        {kLoginRecord, "ada", "tty1", 2},
        {kLogoutRecord, "", "tty1", 3},
        {kLoginRecord, "ada", "tty1", 4}},
       {"root", "ada"}},
      {"every session gone",
       {{kBootRecord, "reboot", "~", 1},
        {kLoginRecord, "ada", "tty1", 2},
        {kLoginRecord, "bob", ":0", 3},
        {kLogoutRecord, "", ":0", 4},
        {kLogoutRecord, "", "tty1", 5}},
       {"root"}},
      {"sessions before the boot are over",
       {{kLoginRecord, "ada", "tty1", 1}, {kBootRecord, "reboot", "~", 2}},
       {"root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRoot root;
    testing::WriteLoginHistory(root.Path(), c.history);
    EXPECT_EQ(UtmpxUtils().GetLoginUsers(), c.users);
  }
}

}  // namespace
}  // namespace telemetry::macos
