/*
 * Checks GUID text in both directions, the copy between the two identifier types, and that new
 * identifiers differ. Sample gives the value that belongs to the fixed text used throughout, and
 * SameBytes compares results with it.
 */
#include "utils/guidutils.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace telemetry::guidutils {
namespace {

// With all bytes alike the value is the same in either byte order, so its text can be written down
// for any machine.
_GUID Filled(uint8_t byte) {
  _GUID guid;
  std::memset(static_cast<void*>(&guid), byte, sizeof guid);
  return guid;
}

// The digits 0 to F run through the fields twice, so a swapped or shifted field shows in the text.
_GUID Sample() {
  return _GUID{0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
}

// Comparing raw memory works because the fields, 4 + 2 + 2 + 8 bytes, fill all 16 without padding.
bool SameBytes(const _GUID& a, const _GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(GuidToStringTest, WritesUpperCaseGroupsWithoutBraces) {
  struct Case {
    _GUID guid;
    const char* text;
  } cases[] = {
      {Filled(0xAB), "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB"},
      {Filled(0x00), "00000000-0000-0000-0000-000000000000"},
      {Sample(), "01234567-89AB-CDEF-0123-456789ABCDEF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GuidToString(c.guid), c.text);
  }
}

TEST(GuidToStringTest, DiffersFromTheIdentifiersOwnLowerCaseText) {
  _TlmUuid uuid;
  ASSERT_TRUE(StringToTlmUuid("01234567-89AB-CDEF-0123-456789ABCDEF", uuid));
  EXPECT_EQ(fmt::format("{}", uuid), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(GuidToString(TlmUuidToGuid(uuid)), "01234567-89AB-CDEF-0123-456789ABCDEF");
}

TEST(StringToTlmUuidTest, ReadsEitherCaseAndRefusesIncompleteOrBracedText) {
  const _GUID expected = Sample();
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {"01234567-89AB-CDEF-0123-456789ABCDEF", true},
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"01234567-89Ab-cDeF-0123-456789aBcDeF", true},
      {"01234567-89AB-CDEF-0123-456789ABCDEF} and more", true},  // the rest is ignored
      {"{01234567-89AB-CDEF-0123-456789ABCDEF}", false},
      {"01234567-89AB-CDEF-0123-456789ABCD", false},  // one byte short
      {"01234567-89AB-CDEF-0123", false},
      {"0123456789ABCDEF0123456789ABCDEF", false},  // no hyphens
      {"01234567-89AB-CDEF-0123-45678Z", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Preset to values that no case contains, so a partial write would show.
    // "01234567-89AB-CDEF-0123" yields five fields before it fails, and the text ending in
    // "45678Z" yields eight, the last being the single digit 8.
    _TlmUuid uuid{0xdeadbeef, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const _TlmUuid before = uuid;
    EXPECT_EQ(StringToTlmUuid(c.text, uuid), c.parses);
    if (c.parses) {
      EXPECT_TRUE(SameBytes(TlmUuidToGuid(uuid), expected));
    } else {
      EXPECT_EQ(uuid, before);  // untouched
    }
  }
}

TEST(StringToTlmUuidTest, WideTextReadsLikeNarrowAndRefusesWhatDoesNotConvert) {
  _TlmUuid uuid;
  ASSERT_TRUE(WstringToTlmUuid(L"01234567-89ab-cdef-0123-456789abcdef", uuid));
  EXPECT_TRUE(SameBytes(TlmUuidToGuid(uuid), Sample()));

  const _TlmUuid before = uuid;
  std::wstring surrogate = L"01234567-89ab-cdef-0123-456789abcdef";
  // 0xD800 is one half of a surrogate pair and no character by itself, so the exact conversion
  // fails and the earlier value must survive.
  surrogate[0] = static_cast<wchar_t>(0xD800);
  EXPECT_FALSE(WstringToTlmUuid(surrogate, uuid));
  EXPECT_EQ(uuid, before);
}

TEST(NewGuidTest, GivesDistinctIdentifiersThatSurviveTheirText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const _GUID guid = NewGuid();
    // The nil GUID is what NewGuid returns when no identifier could be made.
    EXPECT_FALSE(SameBytes(guid, Filled(0)));
    const quelt::PlatformString text = GuidToString(guid);
    // insert reports false in its second member when the text was already there, which would mean
    // a repeated identifier.
    EXPECT_TRUE(seen.insert(text).second) << text;
    _TlmUuid back;
    ASSERT_TRUE(StringToTlmUuid(text, back));
    EXPECT_TRUE(SameBytes(TlmUuidToGuid(back), guid));
  }
}

}  // namespace
}  // namespace telemetry::guidutils
