// The dates of reports: both patterns, their zones, and what is not a date.
#include "Common/reportDate.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using Pelmora::ReportDatePattern;
using Pelmora::readReportDate;

// 2024-01-15 10:00:00 UTC.
constexpr uint64_t kJan15 = 1705312800000;

// Sets the machine's time zone for one test (each test case runs in a process of its own).
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    m_had = previous != nullptr;
    if (m_had) {
      m_previous = previous;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (m_had) {
      ::setenv("TZ", m_previous.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool m_had = false;
  std::string m_previous;
};

TEST(ReportDate, ZonedDatesGiveTheInstantTheirOffsetFixes) {
  struct Case {
    const char* text;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"2024-01-15 10:00:00.00 +0000", kJan15},
      {"2024-01-15 10:00:00.00 +0100", kJan15 - 3600000},
      {"2024-01-15 12:00:00.000 +0200", kJan15},
      {"2024-01-15 05:30:00.00 -0430", kJan15},
      {"2024-01-15 11:00:00.00 +01:00", kJan15},
      // Fractions: hundredths, exact milliseconds, and digits below a millisecond cut off.
      {"2024-01-15 10:00:00.12 +0000", kJan15 + 120},
      {"2024-01-15 10:00:00.123 +0000", kJan15 + 123},
      {"2024-01-15 10:00:00.1239 +0000", kJan15 + 123},
      {"2024-01-15 10:00:00.5 +0000", kJan15 + 500},
      {"2024-02-29 00:00:00.00 +0000", 1709164800000},
      {"1970-01-01 01:00:00.00 +0100", 0},
      // Not the pattern.
      {"2024-01-15 10:00:00 +0000", std::nullopt},
      {"2024-01-15 10:00:00.00", std::nullopt},
      {"2024-01-15 10:00:00.00 UTC", std::nullopt},
      {"2024-01-15T10:00:00.00 +0000", std::nullopt},
      {"2024-1-15 10:00:00.00 +0000", std::nullopt},
      {"2024-01-15 10:00:00.00 +0000 trailing", std::nullopt},
      {" 2024-01-15 10:00:00.00 +0000", std::nullopt},
      {"2024-01-15 10:00:00.1234567890 +0000", std::nullopt},
      // Days and times that do not exist, and instants before 1970.
      {"2023-02-29 10:00:00.00 +0000", std::nullopt},
      {"2024-13-01 10:00:00.00 +0000", std::nullopt},
      {"2024-01-15 24:00:00.00 +0000", std::nullopt},
      {"2024-01-15 10:00:00.00 +2400", std::nullopt},
      {"1969-12-31 23:59:59.99 +0000", std::nullopt},
      {"1970-01-01 00:30:00.00 +0100", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readReportDate(c.text, ReportDatePattern::zoned), c.expected) << c.text;
  }
}

TEST(ReportDate, WeekdayDatesAreClockTimesOfTheMachinesZone) {
  TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* text;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"Mon Jan 15 11:00:00 2024", kJan15},
      // Summer time: two hours ahead of UTC.
      {"Mon Jul 15 12:00:00 2024", 1721037600000},
      {"Mon Jan  5 11:00:00 2024", kJan15 - 10 * 86400000ull},
      {"Mon Jan 5 11:00:00 2024", kJan15 - 10 * 86400000ull},
      // The weekday is a name, not checked against the date.
      {"Sun Jan 15 11:00:00 2024", kJan15},
      // Not the pattern.
      {"Monday Jan 15 11:00:00 2024", std::nullopt},
      {"Mon January 15 11:00:00 2024", std::nullopt},
      {"Mon jan 15 11:00:00 2024", std::nullopt},
      {"Mon Jan 15 11:00:00 24", std::nullopt},
      {"Mon Jan 15 11:00 2024", std::nullopt},
      {"Mon Jan 15 11:00:00 2024 CET", std::nullopt},
      {"Mon Jan 32 11:00:00 2024", std::nullopt},
      {"Thu Jan  1 00:30:00 1970", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readReportDate(c.text, ReportDatePattern::weekdayLocal), c.expected) << c.text;
  }
}

TEST(ReportDate, NamesAreEnglishWhateverTheLocale) {
  // A locale with other names, where the machine has one; the reader never asks the locale.
  const char* chosen = std::setlocale(LC_ALL, "de_DE.UTF-8");
  TimeZone zone("UTC0");
  EXPECT_EQ(readReportDate("Mon Jan 15 10:00:00 2024", ReportDatePattern::weekdayLocal), kJan15);
  EXPECT_EQ(readReportDate("Mo Jan 15 10:00:00 2024", ReportDatePattern::weekdayLocal),
            std::nullopt);
  if (chosen != nullptr) {
    std::setlocale(LC_ALL, "C");
  }
}

}  // namespace
