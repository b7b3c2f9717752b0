#include "macos/utils/cfStringUtils.h"

#include <gtest/gtest.h>

#include "macos/utils/cfRef.h"

namespace telemetry::macos {
namespace {

TEST(CFStringUtils, TextRoundTripsThroughCoreFoundation) {
  for (const char* text : {"", "plain", "Grüße, 東京 🌍", "with\ttab"}) {
    SCOPED_TRACE(text);
    CFRef<CFStringRef> string(CreateCFStringFromString(text));
    ASSERT_TRUE(string);
    EXPECT_EQ(GetStringFromCFString(string.Get()), text);
  }
  EXPECT_EQ(GetStringFromCFString(nullptr), "");
}

TEST(CFStringUtils, InvalidUtf8MakesNoString) {
  for (std::string_view bytes : {std::string_view("\xff"), std::string_view("ab\xc3"),
                                 std::string_view("\xed\xa0\x80")}) {
    EXPECT_EQ(CreateCFStringFromString(bytes), nullptr);
  }
}

TEST(CFStringUtils, UpperCasesAsciiLettersOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""}, {"en0", "EN0"}, {"aZ_09-z", "AZ_09-Z"}, {"grüße", "GRüßE"}, {"{x}", "{X}"}};
  for (const Case& c : cases) {
    quelt::PlatformString text(c.in);
    StringToUpper(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

}  // namespace
}  // namespace telemetry::macos
