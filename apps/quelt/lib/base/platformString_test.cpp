/*
 * Runs the conversions and the case-insensitive functions over tables of literal inputs and
 * compares each outcome with the expected text or error. The character-type locale is state of the
 * whole process, so the fixture sets it before each test and puts it back afterwards, and a test
 * that switches to "C" does so before the calls that depend on it. ExpectResult judges one
 * conversion for the two wide-text tables, and Describe turns a result into readable failure text.
 */
#include "base/platformString.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace {

using quelt::ConvertStringMode;

// Tests run with a UTF-8 character-type locale unless a case switches it; a
// process starts in "C" whatever the environment says.
class PlatformStringTest : public ::testing::Test {
 protected:
  // setlocale returns null when the system lacks the locale. The fatal assertion then keeps the
  // test body from running under the wrong encoding.
  void SetUp() override { ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
  // Runs even when a fatal assertion ends the body early, so a switch to "C" does not reach the
  // next test.
  void TearDown() override { std::setlocale(LC_CTYPE, "C.UTF-8"); }
};

// error_code equality compares the category as well as the number: EILSEQ in the generic category
// would not equal this value.
const std::error_code kIllegalSequence(EILSEQ, std::system_category());
const std::error_code kIncomplete(EINVAL, std::system_category());

TEST_F(PlatformStringTest, CaseInsensitiveEqualsFoldsCaseButNotLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The rows with an embedded zero need the explicit length 4. Built from the literal alone, the
  // views would stop at the zero and both rows would compare just "ab" with "AB".
  const Case cases[] = {
      {"Info", "INFO", true},
      {"info", "info ", false},
      {"", "", true},
      {"a", "", false},
      {"DefaultLogLevel", "defaultloglevel", true},
      {"a-b", "a_b", false},
      // Bytes past an embedded zero still count.
      {std::string_view("ab\0c", 4), std::string_view("AB\0d", 4), false},
      {std::string_view("ab\0c", 4), std::string_view("AB\0C", 4), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quelt::PlatformStringCaseInsensitiveEquals(c.a, c.b), c.equal)
        << "'" << c.a << "' vs '" << c.b << "'";
  }
}

// Reduces a comparison result to -1, 0 or 1, because callers are promised a sign and not a size: 5
// gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
int Sign(int v) {
  return (v > 0) - (v < 0);
}

TEST_F(PlatformStringTest, CaseInsensitiveCompareOrdersEmptyTextLast) {
  struct Case {
    std::string_view a, b;
    int sign;
  };
  // The rows with one empty side expect the reverse of std::string::compare, which puts the empty
  // text first. "a" against "AB" checks that a proper prefix still orders first once case is
  // folded.
  const Case cases[] = {
      {"", "a", 1},
      {"a", "", -1},
      {"", "", 0},
      {"a", "AB", -1},
      {"B", "a", 1},
      {"ab", "A", 1},
      {"abc", "ABC", 0},
      {"Log/Level", "log/level", 0},
      {"apple", "Banana", -1},
      {"zeta", "", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(quelt::PlatformStringCaseInsensitiveCompare(c.a, c.b)), c.sign)
        << "'" << c.a << "' vs '" << c.b << "'";
  }
  // The first difference is returned as the difference of the folded bytes.
  EXPECT_EQ(quelt::PlatformStringCaseInsensitiveCompare("aC", "Ab"), 'c' - 'b');
}

TEST_F(PlatformStringTest, CaseInsensitiveHashIsStableFnv1a) {
  // Stored device ids are these values: they must never change.
  struct Case {
    std::string_view text;
    std::uint64_t hash;
  };
  // The empty row yields the FNV-1a starting value, since no byte is mixed in. In the last row
  // 0xc3 is taken as -61, whose upper bits are all ones when widened to 64 bits, so an unsigned
  // reading of the byte would give another hash.
  const Case cases[] = {
      {"", 14695981039346656037ull},
      {"abc", 16654208175385433931ull},
      {"ABC", 16654208175385433931ull},
      {"USB\\VID_05AC&PID_8600", 14882168367876882650ull},
      // Bytes above 0x7f enter sign-extended.
      {"\xc3\xa9", 580246403935907841ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quelt::PlatformStringCaseInsensitiveHash(c.text), c.hash) << c.text;
  }
}

// Wide text is printed as code points, so L"a?" reads "U+0061 U+003F ". The branch must be if
// constexpr, because joining a wstring to narrow quotes would not compile.
template <typename T>
std::string Describe(const quelt::expected<T, std::error_code>& r) {
  if (!r) {
    return "error " + r.error().message();
  }
  if constexpr (std::is_same_v<T, std::wstring>) {
    std::string out;
    for (wchar_t c : *r) {
      out += fmt::format("U+{:04X} ", static_cast<unsigned>(c));
    }
    return out;
  } else {
    return "'" + *r + "'";
  }
}

// Checks one conversion result: the text when `error` is empty, else the error.
template <typename T>
void ExpectResult(const quelt::expected<T, std::error_code>& result, const T& text,
                  std::error_code error, const char* name) {
  // A default error_code holds 0 and tests false, so rows that end in {} take the success branch.
  // The ASSERT in each branch returns before a missing value or error is read. It leaves just this
  // helper, so the caller's loop goes on to its next row.
  if (error) {
    ASSERT_FALSE(result) << name << ": " << Describe(result);
    EXPECT_EQ(result.error(), error) << name;
  } else {
    ASSERT_TRUE(result) << name << ": " << result.error().message();
    EXPECT_EQ(*result, text) << name << ": " << Describe(result);
  }
}

TEST_F(PlatformStringTest, NarrowToWideInBothModes) {
  struct Case {
    const char* name;
    std::string input;
    ConvertStringMode mode;
    std::wstring expected;  // when error is empty
    std::error_code error;
  };
  // Replace writes one mark per invalid byte: f4 90 80 80 would decode to U+110000 and gives four,
  // and ed a0 80 would be U+D800 and gives three. A sequence cut off by the end of input is
  // incomplete (EINVAL), while the same bytes followed by "z" are illegal (EILSEQ). "a\xff" and
  // "b" are separate literals because the hex escape would otherwise take in the b.
  const Case cases[] = {
      {"valid",
       "h\xe2\x82\xac"
       "llo",
       ConvertStringMode::Exact,
       L"h\u20acllo",
       {}},
      {"empty", "", ConvertStringMode::Exact, L"", {}},
      {"invalid byte, exact",
       "a\xff"
       "b",
       ConvertStringMode::Exact, L"", kIllegalSequence},
      {"invalid byte, replace",
       "a\xff"
       "b",
       ConvertStringMode::Replace,
       L"a?b",
       {}},
      {"cut short at the end, exact", "a\xe2\x82", ConvertStringMode::Exact, L"", kIncomplete},
      {"cut short inside, exact", "a\xe2\x82z", ConvertStringMode::Exact, L"", kIllegalSequence},
      {"cut short at the end, replace", "a\xe2\x82", ConvertStringMode::Replace, L"a??", {}},
      {"above U+10FFFF, exact", "\xf4\x90\x80\x80", ConvertStringMode::Exact, L"",
       kIllegalSequence},
      {"above U+10FFFF, replace", "\xf4\x90\x80\x80", ConvertStringMode::Replace, L"????", {}},
      {"surrogate, replace", "x\xed\xa0\x80", ConvertStringMode::Replace, L"x???", {}},
      {"overlong, replace",
       "\xc0\xaf!",
       ConvertStringMode::Replace,
       L"?"
       L"?!",
       {}},
      {"highest code point", "\xf4\x8f\xbf\xbf", ConvertStringMode::Exact, L"\U0010FFFF", {}},
  };
  for (const Case& c : cases) {
    // In a UTF-8 locale multibyte and UTF-8 input are the same bytes.
    for (auto convert : {&quelt::ConvertUtf8ToWide, &quelt::ConvertMultibyteToWide}) {
      ExpectResult(convert(c.input, c.mode), c.expected, c.error, c.name);
    }
  }
}

TEST_F(PlatformStringTest, WideToNarrowInBothModes) {
  struct Case {
    const char* name;
    std::wstring input;
    ConvertStringMode mode;
    std::string expected;
    std::error_code error;
  };
  // Surrogates and values above U+10FFFF are built with wchar_t casts, since a universal character
  // name may not denote them. Each bad wide character becomes a single mark, unlike the per-byte
  // marks of narrow input.
  const Case cases[] = {
      {"valid",
       L"\u00e9t\u00e9 \U0001F600",
       ConvertStringMode::Exact,
       "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
       {}},
      {"empty", L"", ConvertStringMode::Replace, "", {}},
      {"surrogate, exact", std::wstring{L'a', wchar_t(0xD800), L'b'}, ConvertStringMode::Exact, "",
       kIllegalSequence},
      {"surrogate, replace",
       std::wstring{L'a', wchar_t(0xD800), L'b'},
       ConvertStringMode::Replace,
       "a?b",
       {}},
      {"above U+10FFFF, exact", std::wstring{L'a', wchar_t(0x110000)}, ConvertStringMode::Exact, "",
       kIllegalSequence},
      {"above U+10FFFF, replace",
       std::wstring{wchar_t(0x7fffffff), L'z', wchar_t(-1)},
       ConvertStringMode::Replace,
       "?z?",
       {}},
  };
  for (const Case& c : cases) {
    for (auto convert : {&quelt::ConvertWideToUtf8, &quelt::ConvertWideToMultibyte}) {
      ExpectResult(convert(c.input, c.mode), c.expected, c.error, c.name);
    }
  }
}

TEST_F(PlatformStringTest, Utf8LocaleCopiesNarrowTextUnchecked) {
  const std::string invalid = "ok\xff\xfe";
  for (auto mode : {ConvertStringMode::Exact, ConvertStringMode::Replace}) {
    auto toUtf8 = quelt::ConvertMultibyteToUtf8(invalid, mode);
    auto toMultibyte = quelt::ConvertUtf8ToMultibyte(invalid, mode);
    ASSERT_TRUE(toUtf8);
    ASSERT_TRUE(toMultibyte);
    EXPECT_EQ(*toUtf8, invalid);
    EXPECT_EQ(*toMultibyte, invalid);
  }
}

TEST_F(PlatformStringTest, AsciiLocaleConvertsAndReplaces) {
  // Must come before the table: its conversions run while the array is initialised, not in the
  // loop below.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  struct Case {
    const char* name;
    quelt::expected<std::string, std::error_code> result;
    quelt::expected<std::string, std::error_code> expected;
  };
  // Ten two-byte characters make 20 bytes of input, and the expected " 1/2 " repeated ten times is
  // 50 bytes.
  const std::string halves = [] {
    std::string s;
    for (int i = 0; i < 10; ++i)
      s += "\xc2\xbd";
    return s;
  }();
  std::string halvesOut;
  for (int i = 0; i < 10; ++i)
    halvesOut += " 1/2 ";
  // A valid character the target lacks gives one mark for the whole sequence: e4 b8 ad becomes a
  // single "?", not three.
  const Case cases[] = {
      {"unrepresentable, exact",
       quelt::ConvertUtf8ToMultibyte("caf\xc3\xa9", ConvertStringMode::Exact),
       quelt::unexpected(kIllegalSequence)},
      {"unrepresentable, replace",
       quelt::ConvertUtf8ToMultibyte("caf\xe4\xb8\xad!", ConvertStringMode::Replace),
       std::string("caf?!")},
      {"invalid UTF-8, replace",
       quelt::ConvertUtf8ToMultibyte("a\x80z", ConvertStringMode::Replace), std::string("a?z")},
      // Transliteration makes the result longer than the input: the buffer grows.
      {"transliterated", quelt::ConvertUtf8ToMultibyte(halves, ConvertStringMode::Replace),
       halvesOut},
      {"invalid multibyte, exact", quelt::ConvertMultibyteToUtf8("a\xe9", ConvertStringMode::Exact),
       quelt::unexpected(kIllegalSequence)},
      {"invalid multibyte, replace",
       quelt::ConvertMultibyteToUtf8("a\xe9z", ConvertStringMode::Replace), std::string("a?z")},
      {"ascii", quelt::ConvertMultibyteToUtf8("plain", ConvertStringMode::Exact),
       std::string("plain")},
      {"wide to ascii, replace",
       quelt::ConvertWideToMultibyte(L"x\u4e2dy", ConvertStringMode::Replace), std::string("x?y")},
      {"wide to ascii, exact", quelt::ConvertWideToMultibyte(L"x\u4e2dy", ConvertStringMode::Exact),
       quelt::unexpected(kIllegalSequence)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.name << ": " << Describe(c.result);
  }
  // Kept out of the table because the result is a wstring, which Case cannot hold.
  auto wide = quelt::ConvertMultibyteToWide("a\xe9z", ConvertStringMode::Replace);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, L"a?z");
}

TEST_F(PlatformStringTest, LocaleChangeTakesEffectAtNextConversion) {
  const std::string text = "caf\xc3\xa9";
  EXPECT_EQ(quelt::ConvertUtf8ToMultibyte(text, ConvertStringMode::Exact).value(), text);
  EXPECT_TRUE(quelt::PlatformEncodingIsUtf8());

  // The same text succeeds, fails and succeeds again on one thread. A conversion still tied to the
  // previous locale would show up in the first call after a switch.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  EXPECT_FALSE(quelt::PlatformEncodingIsUtf8());
  auto ascii = quelt::ConvertUtf8ToMultibyte(text, ConvertStringMode::Exact);
  ASSERT_FALSE(ascii);
  EXPECT_EQ(ascii.error(), kIllegalSequence);

  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  EXPECT_TRUE(quelt::PlatformEncodingIsUtf8());
  EXPECT_EQ(quelt::ConvertUtf8ToMultibyte(text, ConvertStringMode::Exact).value(), text);
}

TEST_F(PlatformStringTest, UnknownModeThrowsLogicError) {
  // The enum has int as its fixed underlying type, so 2 is a valid value to hold although no
  // enumerator has it.
  const auto bad = static_cast<ConvertStringMode>(2);
  auto expectThrow = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Unimplemented string conversion mode");
    }
  };
  // The input is plain ASCII, so no conversion error can hide the mode check. These first two
  // calls must throw even though a UTF-8 locale would merely copy the text.
  expectThrow([&] { (void)quelt::ConvertMultibyteToUtf8("a", bad); });
  expectThrow([&] { (void)quelt::ConvertUtf8ToMultibyte("a", bad); });
  expectThrow([&] { (void)quelt::ConvertMultibyteToWide("a", bad); });
  expectThrow([&] { (void)quelt::ConvertUtf8ToWide("a", bad); });
  expectThrow([&] { (void)quelt::ConvertWideToMultibyte(L"a", bad); });
  expectThrow([&] { (void)quelt::ConvertWideToUtf8(L"a", bad); });
}

TEST_F(PlatformStringTest, PlatformStringIsAStringThatConvertsAndPrints) {
  quelt::PlatformString name("telemetry::App");
  // Copying into the base class loses nothing, as PlatformString adds no data members.
  std::string plain = name;
  EXPECT_EQ(plain, "telemetry::App");
  EXPECT_EQ(fmt::format("[{}] [{:>5}]", name, quelt::PlatformString("ab")),
            "[telemetry::App] [   ab]");

  auto fromUtf8 = quelt::PlatformString::FromUtf8("\xc3\xa9t\xc3\xa9", ConvertStringMode::Replace);
  ASSERT_TRUE(fromUtf8);
  EXPECT_EQ(*fromUtf8, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(fromUtf8->ToUtf8String(ConvertStringMode::Exact).value(), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(quelt::PlatformString::FromMultibyte("x\xff", ConvertStringMode::Exact), "x\xff");

  // Switched this late because the expectations above rely on UTF-8 platform text.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  auto failed = quelt::PlatformString::FromUtf8("\xc3\xa9", ConvertStringMode::Exact);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kIllegalSequence);

  // Lookup uses the inherited std::string hash and equality, so it is case-sensitive and a
  // separate object with equal text is found.
  std::unordered_set<quelt::PlatformString> set{name, quelt::PlatformString("other")};
  EXPECT_EQ(set.count(quelt::PlatformString("telemetry::App")), 1u);
}

}  // namespace
