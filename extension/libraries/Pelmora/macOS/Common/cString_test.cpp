// How text enters records.
#include "Common/cString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Common/cfUtils.h"

namespace {

using Pelmora::CFRef;

TEST(CopyCString, CutsAtTheByteCountAndAlwaysTerminates) {
  struct Case {
    std::string text;
    size_t length;
    std::string expected;  // the whole array
  };
  // The expected arrays are built with explicit lengths, since a string made from a bare literal
  // would stop at its first NUL.
  const Case cases[] = {
      {"abc", 4, std::string("abc\0", 4)},
      {"abc", 3, std::string("ab\0", 3)},
      {"", 4, std::string(4, '\0')},
      {"x", 1, std::string(1, '\0')},
      // "é" is C3 A9: a limit between its bytes keeps the first one.
      {"ab\xC3\xA9", 4, std::string("ab\xC3\0", 4)},
  };
  for (const Case& c : cases) {
    // The filler is neither NUL nor a byte of the cases, so a position that copyCString left
    // unwritten shows up as a difference.
    std::string array(c.length, '\x7f');
    Pelmora::copyCString(c.text, array.data(), array.size());
    EXPECT_EQ(array, c.expected) << c.text << " into " << c.length;
  }
}

TEST(CopyCString, ClearsWhatALongerTextLeftBehind) {
  char array[8];
  Pelmora::copyCString("longtext", array, sizeof(array));
  // The first call left "longtex" and a NUL; without the clearing, "gtex" would still stand after
  // the new terminator.
  Pelmora::copyCString("ab", array, sizeof(array));
  EXPECT_EQ(std::string(array, sizeof(array)), std::string("ab\0\0\0\0\0\0", 8));
}

TEST(MakeCString, CopiesTheBytesAndATerminator) {
  for (const std::string& text : {std::string(), std::string("caf\xC3\xA9")}) {
    char* copy = Pelmora::makeCString(text);
    ASSERT_NE(copy, nullptr);
    // Reading one byte past the text brings the terminator into the comparison.
    EXPECT_EQ(std::string(copy, text.size() + 1), text + std::string(1, '\0'));
    std::free(copy);
  }
}

TEST(ToString, GivesTheTextFormOfPropertyValues) {
  const int64_t answer = 42;
  const double half = 2.5;
  CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt64Type, &answer));
  CFRef<CFNumberRef> real(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
  // The length 5 takes in the written NUL, which toString must drop to give the four letters.
  CFRef<CFDataRef> text(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("Acme\0"), 5));
  CFRef<CFDataRef> invalid(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("\xFF\xFE"), 2));
  CFRef<CFArrayRef> list(CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
  EXPECT_EQ(Pelmora::toString(Pelmora::makeCFString("name").get()), "name");
  EXPECT_EQ(Pelmora::toString(number.get()), "42");
  EXPECT_EQ(Pelmora::toString(real.get()), "2.5");
  EXPECT_EQ(Pelmora::toString(kCFBooleanTrue), "1");
  EXPECT_EQ(Pelmora::toString(kCFBooleanFalse), "0");
  EXPECT_EQ(Pelmora::toString(text.get()), "Acme");
  EXPECT_EQ(Pelmora::toString(invalid.get()), "");
  EXPECT_EQ(Pelmora::toString(list.get()), "");
  EXPECT_EQ(Pelmora::toString(nullptr), "");
}

TEST(Utf8, WellFormedTextAndReplacement) {
  EXPECT_TRUE(Pelmora::isValidUtf8("plain caf\xC3\xA9 \xF0\x9F\x98\x80"));
  // One case for each kind of rejection: a cut sequence, an overlong form, the surrogate U+D800,
  // U+110000 just past the limit, and a byte that can never lead.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_FALSE(Pelmora::isValidUtf8(bad)) << bad;
  }
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(Pelmora::validUtf8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
