/*
 * Runs IsConsoleLine over a table of accepted names and near misses, such as a prefix without its
 * number, a trailing letter, a capital or a second dot.
 */
#include "loginrecords/ConsoleLines.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::loginrecords {
namespace {

TEST(ConsoleLines, TheSeatsTerminalsAndDisplays) {
  struct Case {
    const char* line;
    bool console;
  };
  const std::vector<Case> cases = {
      {"console", true},  {"tty1", true},     {"tty12", true},     {":0", true},
      {":1.0", true},     {"seat0", true},    {"pts/0", false},    {"ttyS0", false},
      {"tty", false},     {":", false},       {":0.", false},      {":x", false},
      {"seat", false},    {"tty1x", false},   {"ssh:notty", false}, {"~", false},
      {"ttys000", false}, {"", false},        {"Console", false},  {":0.0.0", false},
  };
  // The line is printed on failure, since the loop would not otherwise show which case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(IsConsoleLine(c.line), c.console) << c.line;
  }
}

}  // namespace
}  // namespace platform::loginrecords
