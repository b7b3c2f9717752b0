#include "tlmLogger/fileLib/logFileName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "testSupport/pseudoRandom.h"

namespace telemetry {
namespace {

TEST(LogFileName, NamesOfTheDaemonsAndTheSessionsLogs) {
  struct Case {
    std::string name;
    bool daemon;
    bool anyUser;
    bool user501;
  };
  const Case cases[] = {
      {"kv7orsk-info-2024-05-01-134501.txt", true, false, false},
      {"my-app-debug-2024-05-01-134501.txt", true, false, false},
      {"kv7orsku-info-501-2024-05-01-134501.txt", false, true, true},
      {"kv7orsku-info-502-2024-05-01-134501.txt", false, true, false},
      {"kv7orsku-info--2024-05-01-134501.txt", true, true, false},  // an empty id field
      {"-2024-05-01-134501.txt", false, false, false},
      {"--2024-05-01-134501.txt", true, false, false},
      {"x-toolong-2024-05-01-134501.txt", false, false, false},
      {"x-info-2024-05-01-134501xtxt", true, false, false},  // any one character before "txt"
      {"x-info-2024-5-01-134501.txt", false, false, false},
      {"x\n-info-2024-05-01-134501.txt", false, false, false},
      {"notes.txt", false, false, false},
      {"", false, false, false},
      // A name of any length is read from its end, once.
      {std::string(100000, '-') + "info-2024-05-01-134501.txt", true, false, false},
      {std::string(100000, '-') + "info-2024-05-01-134501.tx", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 60));
    EXPECT_EQ(IsLogFileName(c.name, UidField::kNone), c.daemon);
    EXPECT_EQ(IsLogFileName(c.name, UidField::kAnyDigits), c.anyUser);
    EXPECT_EQ(IsLogFileName(c.name, UidField::kThisUid, "501"), c.user501);
  }
}

// The names accepted are those that the full matches of the names' regular expressions accept,
// on short names made of the pieces that matter to them: mostly near a log file's name, with
// pieces added or left out.
TEST(LogFileName, TheFormIsTheFullMatchOfItsExpressions) {
  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}.txt";
  const std::regex daemon(".*-[a-z]{0,5}-" + time);
  const std::regex anyUser(".*-[a-z]{0,5}-[0-9]*-" + time);
  const std::regex user501(".*-[a-z]{0,5}-501-" + time);
  const std::vector<std::vector<std::string>> slots = {
      {"kv7orsk", "my-app", "", "\n", "-", "x-"},
      {"-", "-", "", "--"},
      {"info", "debug", "", "a", "abcdef", "Info", "5"},
      {"-", "-", "-", ""},
      {"", "", "501-", "501-", "5-", "50a-", "501", "-", "1501-"},
      {"2024-05-01-134501.txt", "2024-05-01-134501xtxt", "2024-5-01-134501.txt",
       "2024-05-01-134501.tx", "2024-05-01-134501\ntxt", "2024-05-01-1345011.txt"},
  };
  telemetry::testing::PseudoRandom random(0x6a09e667f3bcc909u);
  auto next = [&] { return random.Next(); };
  int matched[3] = {};
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    for (const auto& choices : slots) {
      name += choices[next() % choices.size()];
      if (next() % 8 == 0) {
        name += slots[next() % slots.size()][0];
      }
    }
    SCOPED_TRACE("name: \"" + name + "\"");
    const bool expected[] = {std::regex_match(name, daemon), std::regex_match(name, anyUser),
                             std::regex_match(name, user501)};
    ASSERT_EQ(IsLogFileName(name, UidField::kNone), expected[0]);
    ASSERT_EQ(IsLogFileName(name, UidField::kAnyDigits), expected[1]);
    ASSERT_EQ(IsLogFileName(name, UidField::kThisUid, "501"), expected[2]);
    for (size_t i = 0; i < std::size(expected); ++i) {
      matched[i] += expected[i] ? 1 : 0;
    }
  }
  // The names reach both answers of every form, each often.
  for (int count : matched) {
    EXPECT_GT(count, 200);
    EXPECT_LT(count, 19500);
  }
}

}  // namespace
}  // namespace telemetry
