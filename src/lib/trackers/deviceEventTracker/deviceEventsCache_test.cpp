#include "trackers/deviceEventTracker/deviceEventsCache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace telemetry {
namespace {

TEST(DeviceEventsCache, WritesBothTimesIndentedInKeyOrderWithALineFeed) {
  EXPECT_EQ(FormatDeviceEventsCache(1710000000123, 0),
            "{\n    \"bootTime\": 1710000000123,\n    \"shutdownTime\": 0\n}\n");
  const auto read = ParseDeviceEventsCache(FormatDeviceEventsCache(UINT64_MAX, 7));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bootTime, UINT64_MAX);
  EXPECT_EQ(read->shutdownTime, 7u);
}

TEST(DeviceEventsCache, TakesWholeCountsInRangeAndRefusesEverythingElsePerKey) {
  using Count = std::optional<uint64_t>;
  struct Case {
    const char* text;
    Count boot;
    Count shutdown;
  };
  const Case cases[] = {
      {R"({"bootTime": 5, "shutdownTime": 6, "other": "x"})", 5, 6},
      {R"({"bootTime": 1710000000123.75})", 1710000000123, std::nullopt},
      {R"({"bootTime": 0.0, "shutdownTime": 1e3})", 0, 1000},
      {R"({})", std::nullopt, std::nullopt},
      {R"([])", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"1e300", std::nullopt, std::nullopt},
      {R"({"bootTime": -1, "shutdownTime": -0.5})", std::nullopt, std::nullopt},
      {R"({"bootTime": 1e300, "shutdownTime": 18446744073709551616})", std::nullopt, std::nullopt},
      {R"({"bootTime": "5", "shutdownTime": true})", std::nullopt, std::nullopt},
      {R"({"bootTime": null, "shutdownTime": [1]})", std::nullopt, std::nullopt},
      {R"({"bootTime": {"v": 1}, "shutdownTime": 18446744073709551615})", std::nullopt, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = ParseDeviceEventsCache(c.text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->bootTime, c.boot);
    EXPECT_EQ(read->shutdownTime, c.shutdown);
  }
}

TEST(DeviceEventsCache, TextThatIsNotOneJsonDocumentIsNotRead) {
  for (const char* text : {"", "not json", "{\"bootTime\": 1", "{\"bootTime\": 1} {}",
                           "// note\n{\"bootTime\": 1}", "{\"bootTime\": 1e400}", "\xff\xfe{}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDeviceEventsCache(text).has_value());
  }
}

}  // namespace
}  // namespace telemetry
