/*
 * Pins down the rules by which keys are normalised, compared, hashed, split and joined. Lookups
 * ignore letter case while the parent test does not, and both sides of that difference are checked
 * here. Several cases use '.' as separator to show that each key follows its own separator.
 */
#include "config/key.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace quelt::config {
namespace {

TEST(KeyTest, NormalisesSeparators) {
  struct Case {
    const char* text;
    char separator;
    const char* expected;
  } cases[] = {
      {"/Log//Level/", '/', "Log/Level"},
      {"///", '/', ""},
      {"", '/', ""},
      {"a", '/', "a"},
      {"a////b///c", '/', "a/b/c"},
      {"..a..b.", '.', "a.b"},
      // Another separator is an ordinary character.
      {"/a.b/", '.', "/a.b/"},
  };
  // The text is streamed into the assertion so that a failure names its table row.
  for (const Case& c : cases) {
    EXPECT_EQ(Key(c.text, c.separator).GetText(), c.expected) << c.text;
  }
}

TEST(KeyTest, KeepsCaseButComparesAndHashesWithoutIt) {
  const Key upper("Log/LogLevel");
  const Key lower("log/loglevel");
  EXPECT_EQ(upper.GetText(), "Log/LogLevel");
  EXPECT_EQ(lower.GetText(), "log/loglevel");
  EXPECT_EQ(upper.Compare(lower), 0);
  EXPECT_EQ(upper, lower);
  EXPECT_EQ(upper.Hash(), lower.Hash());
  EXPECT_EQ(std::hash<Key>()(upper), std::hash<Key>()(lower));

  // A lookup needs both std::hash and operator== to ignore case: the hash picks the bucket, the
  // comparison confirms the entry.
  std::unordered_map<Key, int> map;
  map.emplace(upper, 1);
  EXPECT_EQ(map.count(lower), 1u);
  EXPECT_EQ(map.begin()->first.GetText(), "Log/LogLevel");
}

TEST(KeyTest, ComparesInThreeWays) {
  EXPECT_LT(Key("a").Compare(Key("b")), 0);
  // Plain byte order would give the opposite sign, as 'B' is 66 and 'a' is 97.
  EXPECT_GT(Key("B").Compare(Key("a")), 0);
  EXPECT_LT(Key("a").Compare(Key("AB")), 0);
  // The empty key orders after every non-empty key, as platform text does.
  EXPECT_GT(Key("").Compare(Key("a")), 0);
  EXPECT_LT(Key("a").Compare(Key("")), 0);
  EXPECT_EQ(Key("").Compare(Key("")), 0);
}

TEST(KeyTest, ComparesAcrossSeparators) {
  const Key dotted("a.b", '.');
  const Key slashed("a/b");
  EXPECT_EQ(dotted.Compare(slashed), 0);
  EXPECT_EQ(slashed.Compare(dotted), 0);
  // Hash converts the dotted key to "a/b" first, so both hash the same text.
  EXPECT_EQ(dotted.Hash(), slashed.Hash());
  // Here '/' is an ordinary character of a one-segment key. Compare converts the other key to
  // "a.b", which differs from "a/b" in the middle character.
  EXPECT_NE(Key("a/b", '.').Compare(slashed), 0);
}

TEST(KeyTest, ConvertsSeparator) {
  const Key converted = Key("a.b", '.').Converted('/');
  EXPECT_EQ(converted.GetText(), "a/b");
  EXPECT_EQ(converted.GetSeparator(), '/');
  const Key same = Key("a/b").Converted('/');
  EXPECT_EQ(same.GetText(), "a/b");
  EXPECT_EQ(same.GetSeparator(), '/');
}

TEST(KeyTest, FindsDirectChildrenWithCase) {
  struct Case {
    const char* parent;
    const char* child;
    bool expected;
  } cases[] = {
      {"", "x", true},         {"", "x/y", false},      {"", "", false},       {"a", "a/a", true},
      {"a", "a/b", true},      {"a/b", "a/b/b", true},  {"a", "a/c/c", false}, {"a", "a", false},
      {"a", "a/b/c", false},   {"Log", "log/x", false}, {"a", "A/b", false},   {"a", "", false},
      {"a/b", "a/c/d", false},
  };
  // The row "Log" and "log/x" is false because segments are compared byte for byte, although
  // lookups would treat "Log" and "log" as equal.
  for (const Case& c : cases) {
    EXPECT_EQ(Key(c.parent).IsParentKeyOf(Key(c.child)), c.expected)
        << "'" << c.parent << "' of '" << c.child << "'";
  }
  // Each key is split at its own separator.
  EXPECT_TRUE(Key("a.b", '.').IsParentKeyOf(Key("a/b/c")));
}

TEST(KeyTest, GivesLeafKey) {
  EXPECT_EQ(Key("a/b/c").LeafKey().GetText(), "c");
  EXPECT_EQ(Key("abc").LeafKey().GetText(), "abc");
  EXPECT_EQ(Key("").LeafKey().GetText(), "");
  const Key dotted = Key("x.y", '.').LeafKey();
  EXPECT_EQ(dotted.GetText(), "y");
  EXPECT_EQ(dotted.GetSeparator(), '.');
}

TEST(KeyTest, JoinsAndNormalises) {
  EXPECT_EQ((Key("") / "b").GetText(), "b");
  EXPECT_EQ((Key("a") / "").GetText(), "a");
  // The raw join is "a//b//c/"; normalising the result removes the doubled and trailing
  // separators.
  EXPECT_EQ((Key("a") / "/b//c/").GetText(), "a/b/c");
  EXPECT_EQ((Key("a") / PlatformString("b")).GetText(), "a/b");
  // The name is split at the key's own separator, here '.'.
  EXPECT_EQ((Key("a", '.') / "b.c").GetText(), "a.b.c");
}

TEST(KeyTest, WalksSegments) {
  const Key key("/one//two/three/");
  // In "one/two/three" (13 characters) segments start at 0, 4 and 8. The next start would be 14
  // but is capped at 13, the text's size, which is what equals end().
  std::vector<std::string> segments(key.begin(), key.end());
  EXPECT_EQ(segments, (std::vector<std::string>{"one", "two", "three"}));
  const Key empty;
  EXPECT_EQ(empty.begin(), empty.end());
}

TEST(KeyTest, FormatsAsText) {
  EXPECT_EQ(fmt::format("{}", Key("Log/Level")), "Log/Level");
  // Width 6 leaves three fill characters for a text of three.
  EXPECT_EQ(fmt::format("[{:>6}]", Key("a/b")), "[   a/b]");
  EXPECT_EQ(fmt::format("[{:*<5}]", Key("ab")), "[ab***]");
}

}  // namespace
}  // namespace quelt::config
