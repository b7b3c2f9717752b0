/*
 * Renders log messages and timestamps under fixed time zones and compares the whole resulting
 * text, byte for byte. A fixture sets the character locale and the TZ variable before each test;
 * both belong to the process, as does the formatter's cache of the last converted second, so one
 * render can affect the next. Most tests build a message, pass it through Render and compare the
 * line. The last two skip the line formatter and drive the {fmt} formatters of source locations
 * and local timestamps directly.
 */
#include "log/defaultFormatter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

namespace {

using quelt::log::Level;
using quelt::log::MessageEncoding;
using quelt::log::detail::LocalTimestamp;

// Central European time with its daylight saving rule, needing no zone files.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

class DefaultFormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wide and non-ASCII cases expect UTF-8 bytes, so the character type must be UTF-8. A
    // failed fatal assertion here ends SetUp, and gtest then does not run the test body.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    UseZone(kCentralEurope);
  }
  // Leaves the process in a fixed zone; the TZ value from before the test is not put back.
  void TearDown() override { UseZone("UTC0"); }

  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    // setenv alone changes only the environment. tzset() reads the variable into tzname, timezone
    // and daylight, which localtime_r relies on and the cache's zone key compares.
    tzset();
  }
};

// 2024-05-01 11:45:01 UTC.
constexpr std::uint64_t kMay1 = 1714563901ull * 1000000;

// One golden case. Cases use designated initializers, which must follow the order of declaration,
// and a field left out takes its default, so a row shows only what differs from the typical line.
struct Line {
  const char* name;
  std::uint64_t timestamp = kMay1;
  Level level = Level::Info;
  std::uint64_t threadId = 0x0a1b2;
  std::string_view loggerName = "telemetry::App";
  quelt::SourceLocation location{"src/lib/tlmApp/tlmApp.cpp", 87, "Start"};
  std::string_view text = "Starting TlmApp";
  // Has no default: a row that omits it would hold a null pointer, which cannot be compared with a
  // std::string.
  const char* expected;
};

// The formatter is new on each call but the cached second is not, so rendering the same instant
// twice in a row can take the cached path.
std::string Render(const quelt::log::Message& message) {
  quelt::log::DefaultFormatter<char> formatter;
  quelt::log::FormatBuffer<char> buffer;
  formatter.Format(message, buffer);
  return fmt::to_string(buffer);
}

std::string Render(const Line& line) {
  quelt::log::Message message;
  message.level = line.level;
  message.loggerName = line.loggerName;
  message.encoding = MessageEncoding::Narrow;
  // The message holds only a pointer and a size, so the characters behind `line` must live until
  // Render returns.
  message.text = line.text.data();
  message.textSize = line.text.size();
  message.location = line.location;
  message.timestamp = line.timestamp;
  message.threadId = line.threadId;
  return Render(message);
}

TEST_F(DefaultFormatterTest, GoldenLines) {
  // Timestamps are in microseconds: 1999 past the second gives ".001". Level names longer than
  // five, such as "disabled", are not cut. The year 10000 fails the direct conversion, so the
  // field formatter writes the timestamp and the direct writers carry on from the level.
  const Line lines[] = {
      {.name = "typical",
       .timestamp = kMay1 + 5000,
       .expected = "2024-05-01 13:45:01.005+0200 info  0x0a1b2 [telemetry::App] [tlmApp.cpp:87] "
                   "Starting TlmApp"},
      {.name = "milliseconds are cut, 999 us",
       .timestamp = kMay1 + 999,
       .expected = "2024-05-01 13:45:01.000+0200 info  0x0a1b2 [telemetry::App] [tlmApp.cpp:87] "
                   "Starting TlmApp"},
      {.name = "milliseconds are cut, 1999 us",
       .timestamp = kMay1 + 1999,
       .expected = "2024-05-01 13:45:01.001+0200 info  0x0a1b2 [telemetry::App] [tlmApp.cpp:87] "
                   "Starting TlmApp"},
      {.name = "winter time",
       .timestamp = 1705307400ull * 1000000 + 999999,
       .expected = "2024-01-15 09:30:00.999+0100 info  0x0a1b2 [telemetry::App] [tlmApp.cpp:87] "
                   "Starting TlmApp"},
      {.name = "last instant before the clocks go forward",
       .timestamp = 1711846800ull * 1000000 - 1,
       .expected = "2024-03-31 01:59:59.999+0100 info  0x0a1b2 [telemetry::App] [tlmApp.cpp:87] "
                   "Starting TlmApp"},
      {.name = "first instant after",
       .timestamp = 1711846800ull * 1000000,
       .expected = "2024-03-31 03:00:00.000+0200 info  0x0a1b2 [telemetry::App] [tlmApp.cpp:87] "
                   "Starting TlmApp"},
      {.name = "error",
       .level = Level::Error,
       .expected = "2024-05-01 13:45:01.000+0200 error 0x0a1b2 [telemetry::App] [tlmApp.cpp:87] "
                   "Starting TlmApp"},
      {.name = "disabled",
       .level = Level::Disabled,
       .expected = "2024-05-01 13:45:01.000+0200 disabled 0x0a1b2 [telemetry::App] "
                   "[tlmApp.cpp:87] Starting TlmApp"},
      {.name = "unknown level",
       .level = static_cast<Level>(9),
       .expected = "2024-05-01 13:45:01.000+0200 unknown 0x0a1b2 [telemetry::App] "
                   "[tlmApp.cpp:87] Starting TlmApp"},
      {.name = "short thread id",
       .threadId = 0x123,
       .expected = "2024-05-01 13:45:01.000+0200 info  0x00123 [telemetry::App] [tlmApp.cpp:87] "
                   "Starting TlmApp"},
      {.name = "long thread id",
       .threadId = 0x1234abcd,
       .expected = "2024-05-01 13:45:01.000+0200 info  0x1234abcd [telemetry::App] "
                   "[tlmApp.cpp:87] Starting TlmApp"},
      {.name = "no location",
       .location = {},
       .expected = "2024-05-01 13:45:01.000+0200 info  0x0a1b2 [telemetry::App] Starting TlmApp"},
      {.name = "file without line",
       .location = {"dir/x.cpp", 0, nullptr},
       .expected = "2024-05-01 13:45:01.000+0200 info  0x0a1b2 [telemetry::App] [x.cpp:] "
                   "Starting TlmApp"},
      {.name = "function only",
       .location = {nullptr, 0, "Run"},
       .expected = "2024-05-01 13:45:01.000+0200 info  0x0a1b2 [telemetry::App] [:] "
                   "Starting TlmApp"},
      {.name = "backslashes",
       .location = {"C:\\src\\tlmApp.cpp", 7, nullptr},
       .expected = "2024-05-01 13:45:01.000+0200 info  0x0a1b2 [telemetry::App] [tlmApp.cpp:7] "
                   "Starting TlmApp"},
      {.name = "empty name and text",
       .loggerName = "",
       .text = "",
       .expected = "2024-05-01 13:45:01.000+0200 info  0x0a1b2 [] [tlmApp.cpp:87] "},
      {.name = "a year past 9999 takes the long form",
       .timestamp = 253402300800ull * 1000000 + 7000,
       .expected = "10000-01-01 01:00:00.007+0100 info  0x0a1b2 [telemetry::App] "
                   "[tlmApp.cpp:87] Starting TlmApp"},
      {.name = "a file name that is not ASCII",
       .location = {"src/caf\xc3\xa9.cpp", 5, nullptr},
       .expected = "2024-05-01 13:45:01.000+0200 info  0x0a1b2 [telemetry::App] "
                   "[caf\xc3\xa9.cpp:5] Starting TlmApp"},
      {.name = "braces in the text are not format fields",
       .text = "{} {:x} }{",
       .expected = "2024-05-01 13:45:01.000+0200 info  0x0a1b2 [telemetry::App] [tlmApp.cpp:87] "
                   "{} {:x} }{"},
  };
  for (const Line& line : lines) {
    EXPECT_EQ(Render(line), line.expected) << line.name;
  }
}

// POSIX zone strings count hours west of Greenwich as positive. NST3:30 is thus -03:30, and its
// summer hour makes -02:30: 11:45:01 UTC becomes 09:15:01. In the row whose summer time starts on
// the last Sunday of May, 1 May is still at +0100.
TEST_F(DefaultFormatterTest, ZoneOffsetsWestOfGreenwichAndInHalfHours) {
  const struct {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"UTC0", "2024-05-01 11:45:01.000+0000 info  0x00001 [z] x"},
      {"NST3:30NDT,M3.2.0,M11.1.0", "2024-05-01 09:15:01.000-0230 info  0x00001 [z] x"},
      {"IST-5:30", "2024-05-01 17:15:01.000+0530 info  0x00001 [z] x"},
      // The same second again in zones that differ only in their daylight
      // saving rule, and back: no line keeps the offset of the zone before.
      {kCentralEurope, "2024-05-01 13:45:01.000+0200 info  0x00001 [z] x"},
      {"CET-1CEST,M5.5.0,M10.5.0/3", "2024-05-01 12:45:01.000+0100 info  0x00001 [z] x"},
      {kCentralEurope, "2024-05-01 13:45:01.000+0200 info  0x00001 [z] x"},
  };
  for (const auto& c : cases) {
    UseZone(c.zone);
    quelt::log::Message message;
    message.loggerName = "z";
    message.timestamp = kMay1;
    message.threadId = 1;
    message.text = "x";
    message.textSize = 1;
    EXPECT_EQ(Render(message), c.expected) << c.zone;
  }
}

// With TZ removed the line follows the machine's own zone, as localtime_r has
// it, even for a second just rendered in another zone.
TEST_F(DefaultFormatterTest, ZoneOfTheMachineOnceTzIsRemoved) {
  quelt::log::Message message;
  message.loggerName = "z";
  message.timestamp = kMay1;
  message.threadId = 1;
  message.text = "x";
  message.textSize = 1;
  // Rendering this second first puts it in the cache with +0530; the second render must not reuse
  // that text.
  UseZone("IST-5:30");
  EXPECT_EQ(Render(message), "2024-05-01 17:15:01.000+0530 info  0x00001 [z] x");
  unsetenv("TZ");
  tzset();
  const std::time_t instant = static_cast<std::time_t>(kMay1 / 1000000);
  std::tm tm{};
  ASSERT_NE(localtime_r(&instant, &tm), nullptr);
  char expected[64];
  // The literal ".000" holds because kMay1 is a whole second. strftime returns 0 when the result
  // does not fit, and the array's contents are then unspecified.
  ASSERT_GT(std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S.000%z", &tm), 0u);
  EXPECT_EQ(Render(message), std::string(expected) + " info  0x00001 [z] x");
}

TEST_F(DefaultFormatterTest, WideTextIsConvertedAndOtherEncodingsLeftOut) {
  quelt::log::Message message;
  message.loggerName = "w";
  message.timestamp = kMay1;
  const std::wstring wide = L"caf\u00e9";
  message.encoding = MessageEncoding::Wide;
  message.text = wide.data();
  // For wide text the size counts wchar_t units, not bytes: 4 here, though the converted text
  // takes 5 bytes.
  message.textSize = wide.size();
  EXPECT_EQ(Render(message), "2024-05-01 13:45:01.000+0200 info  0x00000 [w] caf\xc3\xa9");

  // 0x110000 is one past the last Unicode code point, so it has no UTF-8 form and the replacing
  // conversion writes "?" for it.
  const std::wstring invalid = {L'a', wchar_t(0x110000), L'b'};
  message.text = invalid.data();
  message.textSize = invalid.size();
  EXPECT_EQ(Render(message), "2024-05-01 13:45:01.000+0200 info  0x00000 [w] a?b");

  // No enumerator matches, so the text formatter's switch appends nothing and the line ends after
  // the logger name and its blank.
  message.encoding = static_cast<MessageEncoding>(7);
  EXPECT_EQ(Render(message), "2024-05-01 13:45:01.000+0200 info  0x00000 [w] ");
}

TEST_F(DefaultFormatterTest, SourceLocationFormatLanguage) {
  const quelt::SourceLocation full{"src/lib/a\\b/c.cpp", 42, "Run"};
  const quelt::SourceLocation empty{};
  const quelt::SourceLocation trailing{"src/dir/", 3, nullptr};
  struct Case {
    const char* pattern;
    // A reference, so the locations declared above must outlive the table.
    const quelt::SourceLocation& location;
    const char* expected;
  };
  const Case cases[] = {
      {"{}", full, "src/lib/a\\b/c.cpp:42"},
      {"{:%p}", full, "src/lib/a\\b/c.cpp"},
      {"{:%b}", full, "c.cpp"},
      {"{:%f}", full, "Run"},
      {"{:%l}", full, "42"},
      {"{:<%b|%f|%l>%%}", full, "<c.cpp|Run|42>%"},
      {"{:[%b:%l] }", empty, "[:] "},
      {"{:%b}", trailing, ""},
      {"{}", empty, ":"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format(fmt::runtime(c.pattern), c.location), c.expected) << c.pattern;
  }
  for (const char* bad : {"{:%x}", "{:abc%}", "{:%}"}) {
    // EXPECT_THROW would check only the type; the catch also compares the message.
    // fmt::format_error derives from std::runtime_error, so it would not be caught here and would
    // fail the test.
    try {
      (void)fmt::format(fmt::runtime(bad), full);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "invalid format") << bad;
    }
  }
  // Checked when the format string is compiled, too.
  EXPECT_EQ(fmt::format("{:[%b:%l] }", full), "[c.cpp:42] ");
}

TEST_F(DefaultFormatterTest, LocalTimestampFormatting) {
  const LocalTimestamp may1{static_cast<std::int64_t>(kMay1 / 1000) + 9};
  EXPECT_EQ(fmt::format("{}", may1), "2024-05-01 13:45:01.009");
  EXPECT_EQ(fmt::format("{:%H:%M:%S %z}", may1), "13:45:01.009 +0200");
  // "%%" is consumed as a pair, so the "S" after it is plain text and only the second "%S" prints
  // seconds.
  EXPECT_EQ(fmt::format("{:%%S=%S}", may1), "%S=01.009");
  EXPECT_EQ(fmt::format("{:>14%H:%M}", may1), "         13:45");
  // Width 9 less the two characters of "45" leaves 7 to fill; centring puts 7 / 2 = 3 before and
  // the other 4 after.
  EXPECT_EQ(fmt::format("{:*^9%M}", may1), "***45****");
  EXPECT_EQ(fmt::format(fmt::runtime("{:_<{}%S}"), may1, 8), "01.009__");

  UseZone("UTC0");
  // -1 / 1000 is 0 with remainder -1; rounding down turns that into second -1 and 999
  // milliseconds.
  EXPECT_EQ(fmt::format("{}", LocalTimestamp{-1}), "1969-12-31 23:59:59.999");
  // parse() takes any text up to the closing brace, so the unknown conversion is rejected only
  // when the time is formatted.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:%Q}"), may1), fmt::format_error);
}

}  // namespace
