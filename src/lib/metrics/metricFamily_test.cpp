/*
 * Checks the text a metric family renders and the state its series share with it. The name and
 * label helpers come first, because the family tests expect their output inside every sample line.
 * A family test then builds a family, calls Set through the pointer that AddSeries returns and
 * looks at ToString, whose first flag adds the time and whose second adds the header lines.
 */
#include "metrics/metricFamily.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

namespace telemetry {
namespace {

TEST(CamelToSnakeTest, SplitsWordsAndAcronymsAndFoldsSeparators) {
  // Runs of separators fold into one underscore. A leading run is dropped but a trailing one is
  // kept: "--Leading" gives "leading", while "Trailing-" gives "trailing_".
  struct Case {
    const char* name;
    const char* snake;
  } cases[] = {
      {"MetricLogInterval", "metric_log_interval"},
      {"IOStatusCode", "io_status_code"},
      {"wendle_status", "wendle_status"},
      {"DiskUsage", "disk_usage"},
      {"diskUsage", "disk_usage"},
      {"CPU", "cpu"},
      {"CPU2Usage", "cp_u2_usage"},  // a digit after capitals starts a word as a letter does
      {"Cpu2Usage", "cpu2_usage"},
      {"HTTPServer", "http_server"},
      {"--Leading", "leading"},
      {"a--b  c", "a_b_c"},
      {"Trailing-", "trailing_"},
      {"Snake_Case", "snake_case"},
      {"A-B", "a_b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CamelToSnake(c.name), c.snake) << c.name;
  }
}

TEST(MetricLabelsTest, WritesPairsInNameOrderAndBracesWhenEmpty) {
  EXPECT_EQ(MetricLabelsToString({}), "{}");
  EXPECT_EQ(MetricLabelsToString({{"b", "2"}, {"a", "1"}}), "{a=\"1\", b=\"2\"}");
  // Values are written as they are.
  EXPECT_EQ(MetricLabelsToString({{"path", "C:\\x \"y\""}}), "{path=\"C:\\x \"y\"\"}");
}

using GaugeFamily = MetricFamily<Gauge<long long>>;

TEST(MetricFamilyTest, RendersHeaderSeriesAndMaximaUnderTheSnakeCaseName) {
  GaugeFamily family("DiskUsage", "storageTracker", "bytes", "Bytes in use", 0);
  EXPECT_TRUE(family.Empty());
  EXPECT_EQ(family.ToString(false, true),
            "# TYPE disk_usage gauge\n# UNIT disk_usage bytes\n# HELP disk_usage Bytes in use");

  family.AddSeries({})->Set(42);
  EXPECT_FALSE(family.Empty());
  EXPECT_EQ(family.ToString(false, false), "disk_usage{} 42");

  auto data = family.AddSeries({{"volume", "data"}, {"kind", "ssd"}}, true);
  data->Set(9);
  // Going from 9 down to 7 sets the value and the maximum apart, so the text must show 7 and 9.
  data->Set(7);
  // The lookup has to ignore both the order of the pairs and the missing maximum flag; the maximum
  // line is still expected below.
  EXPECT_EQ(family.AddSeries({{"kind", "ssd"}, {"volume", "data"}}), data);  // the same series
  EXPECT_EQ(family.ToString(false, true),
            "# TYPE disk_usage gauge\n# UNIT disk_usage bytes\n# HELP disk_usage Bytes in use\n"
            "disk_usage{} 42\n"
            "disk_usage{kind=\"ssd\", volume=\"data\"} 7\n"
            "disk_usage_max{kind=\"ssd\", volume=\"data\"} 9");
}

TEST(MetricFamilyTest, StampsEverySampleWithTheSameWholeSecond) {
  GaugeFamily family("wendle_status", "wendleConnector", "online/offline",
                     "wendle online/offline status, 0 for offline, 1 for online", 0);
  family.AddSeries({}, true);
  // Reading the clock on both sides keeps the test right when a second passes during ToString.
  const long long before = static_cast<long long>(std::time(nullptr));
  const std::string text = family.ToString(true, false);
  const long long after = static_cast<long long>(std::time(nullptr));
  std::smatch match;
  // The back-reference \1 makes the second line repeat the digits of the first.
  ASSERT_TRUE(std::regex_match(
      text, match, std::regex("wendle_status\\{\\} 0 ([0-9]+)\nwendle_status_max\\{\\} 0 \\1")))
      << text;
  const long long stamp = std::stoll(match[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(MetricFamilyTest, EnableSwitchReachesEverySeriesAndTheirValues) {
  GaugeFamily family("Queue", "test", "items", "Queued items", 5);
  auto gauge = family.AddSeries({{"q", "1"}});
  EXPECT_EQ(gauge->GetValue(), 5);  // the family's initial value
  EXPECT_FALSE(gauge->GetMax());
  family.Enable(false);
  EXPECT_FALSE(family.IsEnabled());
  gauge->Set(8);
  EXPECT_EQ(gauge->GetValue(), 5);  // a disabled gauge ignores new values
  // A series added while the family is off must start off too, or Set(3) would replace the initial
  // 5.
  auto later = family.AddSeries({{"q", "2"}});
  later->Set(3);
  EXPECT_EQ(later->GetValue(), 5);
  family.Enable(true);
  gauge->Set(8);
  EXPECT_EQ(gauge->GetValue(), 8);
}

}  // namespace
}  // namespace telemetry
