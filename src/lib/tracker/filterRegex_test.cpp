/*
 * Checks the matcher against the standard library's regex engine, on a fixed table and on random
 * patterns, and then checks what is particular to this matcher: refused syntax, size limits, long
 * subjects and the work budget. Two tests share the table, one per engine, so a wrong expectation
 * in it fails the standard engine's test too. MustCompile supplies the matcher wherever a pattern
 * has to be valid.
 */
#include "tracker/filterRegex.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

namespace telemetry {
namespace {

// Returns a value, so the fatal ASSERT macros cannot be used in it. A pattern that does not
// compile is reported and replaced by the empty pattern, which lets the test go on without reading
// an empty optional.
FilterRegex MustCompile(const std::string& pattern) {
  std::string error;
  auto regex = FilterRegex::Compile(pattern, error);
  EXPECT_TRUE(regex.has_value()) << pattern << ": " << error;
  return regex ? *regex : FilterRegex::Compile("", error).value();
}

struct MatchCase {
  const char* pattern;
  const char* text;
  bool matches;
};

// Cases where the outcome is also what the standard library's ECMAScript engine answers with
// `icase` and `regex_match`, so both are checked against the same table.
const MatchCase kMatchCases[] = {
    {"ab+", "ABBB", true},
    {"ab+", "xab", false},
    {"ab+", "a", false},
    {"a.*", "a", true},
    {"a.*", "abc", true},
    {"a.*", "ba", false},
    {"", "", true},
    {"", "x", false},
    {"a|b", "B", true},
    {"a|b", "ab", false},
    {"(a|bc)*d", "abcabcd", true},
    {"(a|bc)*d", "abd", false},
    {"(?:ab){2}", "abAB", true},
    {"(?:ab){2}", "ab", false},
    {"x{2,3}", "xx", true},
    {"x{2,3}", "xxxx", false},
    {"x{2,}", "xxxxxxx", true},
    {"x{0}", "", true},
    {"colou?r", "COLOR", true},
    {"[a-c]+", "abCCba", true},
    {"[a-c]+", "abd", false},
    {"[^a-c]", "d", true},
    {"[^a-c]", "B", false},
    {"[\\]a]+", "]A]", true},
    {"[a-]", "-", true},
    {"\\d+\\.\\d+", "10.25", true},
    {"\\d+", "12a", false},
    {"\\w+@\\w+\\.com", "Jo_1@Mail.COM", true},
    {"\\s*x\\s*", " \t x \n", true},
    {"\\S+", "a b", false},
    {"[\\d_]+", "1_2", true},
    {"\\x41\\u0042", "ab", true},
    {"a\\*b", "a*b", true},
    {"^abc$", "abc", true},
    {"a^b", "ab", false},
    {"\\bfoo\\b", "foo", true},
    {"a\\Bb", "ab", true},
    {"a.c", "a\nc", false},
    {"a+?b", "aab", true},
    {"(a*)*b", "aaab", true},
    {"(a|a)*", "aaaa", true},
    {"/Applications/.*\\.app/.*", "/Applications/Safari.app/Contents/MacOS/Safari", true},
};

TEST(FilterRegex, MatchesTheWholeSubjectIgnoringCase) {
  for (const auto& c : kMatchCases) {
    FilterRegex regex = MustCompile(c.pattern);
    EXPECT_EQ(regex.FullMatch(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(FilterRegex, AgreesWithTheStandardEngineOnTheTable) {
  for (const auto& c : kMatchCases) {
    std::regex reference(c.pattern, std::regex::ECMAScript | std::regex::icase);
    EXPECT_EQ(std::regex_match(c.text, reference), c.matches) << c.pattern << " on " << c.text;
  }
}

// Random patterns of the supported language over random short subjects, against the standard
// engine (which backtracks, but is fine on texts this short).
TEST(FilterRegex, AgreesWithTheStandardEngineOnRandomPatterns) {
  // A fixed seed gives the same patterns and texts on each run, so a mismatch can be reproduced.
  std::mt19937 random(12345);
  const char* atoms[] = {"a",   "b", "A",     ".",      "[ab]", "[^a]",
                         "\\d", "1", "(a|b)", "(?:ab)", "(a*)", "x"};
  // Three of the nine entries are empty, so about a third of the atoms stay without a quantifier.
  const char* quantifiers[] = {"", "", "", "*", "+", "?", "{1,2}", "{2}", "*?"};
  const char letters[] = "abAB1x\n";
  int compared = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string pattern;
    for (unsigned k = 0, n = 1 + random() % 4; k < n; ++k) {
      pattern += atoms[random() % std::size(atoms)];
      pattern += quantifiers[random() % std::size(quantifiers)];
      // After the last atom this leaves an empty branch, which covers alternatives that match the
      // empty text.
      if (random() % 7 == 0) {
        pattern += "|";
      }
    }
    std::regex reference;
    // A pattern that the standard engine refuses has no reference answer and is skipped.
    try {
      reference = std::regex(pattern, std::regex::ECMAScript | std::regex::icase);
    } catch (const std::regex_error&) {
      continue;
    }
    FilterRegex regex = MustCompile(pattern);
    for (int t = 0; t < 10; ++t) {
      std::string text;
      for (unsigned j = 0, length = random() % 6; j < length; ++j) {
        // One is taken off the size to leave out the terminating zero of the literal.
        text += letters[random() % (std::size(letters) - 1)];
      }
      ASSERT_EQ(regex.FullMatch(text), std::regex_match(text, reference))
          << pattern << " on " << text;
      ++compared;
    }
  }
  // 2000 patterns with 10 texts each give at most 20000 comparisons. Asking for more than half
  // keeps the test from passing when most patterns were skipped.
  EXPECT_GT(compared, 10000);
}

TEST(FilterRegex, RefusesInvalidAndUnsupportedPatterns) {
  const char* rejected[] = {
      "(",       "a)",  "[a",      "*a",    "a**",     "a{2",     "a{,2}",
      "a{3,2}",  "\\",  "(a)\\1",  "(?=a)", "(?!a)",   "(?<n>a)", "[z-a]",
      "[\\d-z]", "\\q", "\\u0100", "^*",    "a{1001}", "\\x4",
  };
  for (const char* pattern : rejected) {
    // Declared anew for each pattern, so a message from the previous one cannot satisfy the second
    // check.
    std::string error;
    EXPECT_FALSE(FilterRegex::Compile(pattern, error).has_value()) << pattern;
    EXPECT_FALSE(error.empty()) << pattern;
  }
}

TEST(FilterRegex, BoundsNestingProgramSizeAndPatternLength) {
  std::string error;
  // One group more than the limit must fail; exactly the limit must still compile below.
  std::string deep(FilterRegex::kMaxNestingDepth + 1, '(');
  deep += "a" + std::string(FilterRegex::kMaxNestingDepth + 1, ')');
  EXPECT_FALSE(FilterRegex::Compile(deep, error).has_value());
  EXPECT_EQ(error, "groups are nested too deeply");

  std::string shallow(FilterRegex::kMaxNestingDepth, '(');
  shallow += "a" + std::string(FilterRegex::kMaxNestingDepth, ')');
  EXPECT_TRUE(FilterRegex::Compile(shallow, error).has_value());

  // Each count is within kMaxRepeatCount; only the million copies they make together break the
  // limit on program size.
  EXPECT_FALSE(FilterRegex::Compile("(a{1000}){1000}", error).has_value());
  EXPECT_EQ(error, "regular expression is too complex");

  EXPECT_FALSE(FilterRegex::Compile(std::string(FilterRegex::kMaxPatternLength + 1, 'a'), error)
                   .has_value());
}

// Patterns that make a backtracking engine take exponential time or recurse once per subject
// character finish here in one pass over the subject.
TEST(FilterRegex, PathologicalPatternsRunInOnePass) {
  std::string as(20000, 'a');
  EXPECT_FALSE(MustCompile("(a*)*b").FullMatch(as));
  EXPECT_FALSE(MustCompile("(a|aa)+$b").FullMatch(as));
  EXPECT_TRUE(MustCompile("(a|a)*").FullMatch(as));
  EXPECT_TRUE(MustCompile("(?:.*.*.*)*a").FullMatch(as));
  EXPECT_FALSE(MustCompile("(x+x+)+y").FullMatch(std::string(20000, 'x')));
}

TEST(FilterRegex, ABudgetBoundsTheWork) {
  FilterRegex regex = MustCompile("(?:.*a){50}b");
  std::string text(1000, 'a');
  // Each of the 50 copies takes 4 instructions, so after k bytes of 'a' there are 4k + 3 live
  // positions. The charges 3, 7, 11 and so on add up to 5050 at the 50th byte, which is where the
  // match stops.
  uint64_t budget = 5000;
  EXPECT_EQ(regex.FullMatch(text, budget), FilterRegex::Result::OverBudget);
  EXPECT_EQ(budget, 0u);
  // The program has 202 instructions and the text 1001 bytes, so the cost is at most 202202 and
  // this budget suffices.
  budget = 1000000;
  EXPECT_EQ(regex.FullMatch(text + "b", budget), FilterRegex::Result::Match);
  EXPECT_LT(budget, 1000000u);
  // A text that does not match is charged as well, and the same variable carries the rest from
  // call to call.
  uint64_t left = budget;
  EXPECT_EQ(regex.FullMatch("ab", budget), FilterRegex::Result::NoMatch);
  EXPECT_LT(budget, left);
}

}  // namespace
}  // namespace telemetry
