/*
 * Checks the names through fmt::format, so that the lookup functions and the formatters are
 * exercised together; integers cast to the enums reach values that have no enumerator.
 */
#include "tlmStatus/tlmStatusFormat.h"

#include <gtest/gtest.h>

namespace {

TEST(TlmStatusFormat, PrintsTheNameOfEveryNamedStatus) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "Success"},          {1, "Unexpected"},
      {2, "InvalidState"},     {7, "AlreadyExists"},
      {8, "NotFound"},         {16, "InvalidParam"},
      {17, "InvalidEvent"},    {19, "NoValue"},
      {25, "FileSystemError"}, {28, "InvalidValueConversion"},
      {29, "BrokenKey"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(fmt::format("{}", static_cast<TlmStatus>(value)), name) << value;
  }
}

TEST(TlmStatusFormat, PrintsUnknownForTheReservedAndOutOfRangeValues) {
  // 18 lies inside the name table and meets its placeholder entry, while 30 is the first index
  // past the end and -1 falls below the start.
  for (int32_t value : {18, 30, -1, 1000}) {
    EXPECT_EQ(fmt::format("{}", static_cast<TlmStatus>(value)), "<unknown>") << value;
  }
}

TEST(TlmStatusFormat, HonoursTheTextSpecification) {
  EXPECT_EQ(fmt::format("[{:>10}]", TlmStatus::NotFound), "[  NotFound]");
  // Precision cuts the name to three letters first, then the fill pads it to the width: 3 letters
  // and 6 stars make 9.
  EXPECT_EQ(fmt::format("[{:*<9.3}]", TlmStatus::Success), "[Suc******]");
}

TEST(TlmEventTypeFormat, PrintsNamesAndUnknown) {
  EXPECT_EQ(fmt::format("{}", TlmEventType::Delta), "Delta");
  EXPECT_EQ(fmt::format("{}", TlmEventType::StateSync), "StateSync");
  EXPECT_EQ(fmt::format("{}", TlmEventType::SubscribeStart), "SubscribeStart");
  EXPECT_EQ(fmt::format("{}", TlmEventType::UnsubscribeComplete), "UnsubscribeComplete");
  EXPECT_EQ(fmt::format("{}", static_cast<TlmEventType>(3)), "<unknown>");
  EXPECT_TRUE(IsDataEventType(TlmEventType::StateSync));
  EXPECT_FALSE(IsDataEventType(TlmEventType::SubscribeComplete));
}

}  // namespace
