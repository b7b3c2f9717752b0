#include "base/jsonString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(AppendJsonString, EscapesWhatJsonRequiresAndNothingElse) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Long texts take the sixteen- and eight-byte scans: specials at each place of a chunk.
  const std::string run(21, 'x');
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f"s, "\"\\u0001\\u001f\x7f\""},
      {"nul \0 in"s, "\"nul \\u0000 in\""},
      {"ünïcode € 😀", R"("ünïcode € 😀")"},
      {run + "\"" + run, "\"" + run + "\\\"" + run + "\""},
      {run + "é" + run + "\n", "\"" + run + "é" + run + "\\n\""},
      {run.substr(0, 15) + "\\", "\"" + run.substr(0, 15) + "\\\\\""},
      {run.substr(0, 8) + "\t" + run.substr(0, 7),
       "\"" + run.substr(0, 8) + "\\t" + run.substr(0, 7) + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out = "prefix:";
    ASSERT_TRUE(quelt::AppendJsonString(c.text, out));
    EXPECT_EQ(out, "prefix:" + c.json);
  }
}

TEST(AppendJsonString, RefusesTextThatIsNotUtf8) {
  const std::string run(20, 'x');
  for (const std::string& text :
       {"\xff"s, "\x80"s, "\xc0\x80"s, "\xe0\x80\xaf"s, "\xed\xa0\x80"s, "\xf4\x90\x80\x80"s,
        "\xf5\x80\x80\x80"s, "cut \xe2\x82"s, run + "\xc3" + run}) {
    std::string out;
    EXPECT_FALSE(quelt::AppendJsonString(text, out)) << testing::PrintToString(text);
  }
}

}  // namespace
