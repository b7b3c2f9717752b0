/*
 * Turns a date text into milliseconds since 1970, or into nothing at the first mismatch.
 * readReportDate chooses a reader by pattern; each reader moves a Cursor over the text, fills
 * Fields and has Valid check them before any arithmetic. The weekday form then goes through mktime
 * and so depends on the machine's time zone, while the zoned form is computed here from its own
 * offset.
 */
#include "Common/reportDate.h"

#include <array>
#include <ctime>

namespace Pelmora {

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// The position is the month number less one; ReadWeekdayLocal adds the one back.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t milliseconds = 0;
};

// Reads a text from left to right; every read either consumes what it asked for or fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : m_text(text) {}

  bool atEnd() const { return m_at == m_text.size(); }

  bool literal(char c) {
    if (m_at < m_text.size() && m_text[m_at] == c) {
      ++m_at;
      return true;
    }
    return false;
  }

  // One or more spaces.
  bool spaces() {
    const size_t start = m_at;
    while (m_at < m_text.size() && m_text[m_at] == ' ') {
      ++m_at;
    }
    return m_at > start;
  }

  // Between `least` and `most` decimal digits.
  bool number(size_t least, size_t most, int& value, size_t* count = nullptr) {
    size_t digits = 0;
    int result = 0;
    // Stops after `most` digits and leaves the rest to the next read: a year "20240" leaves a "0",
    // which atEnd or a separator then refuses.
    while (digits < most && m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
      result = result * 10 + (m_text[m_at] - '0');
      ++m_at;
      ++digits;
    }
    // The position is not wound back on failure, so a caller must give up after a failed read, as
    // both readers do.
    if (digits < least) {
      return false;
    }
    if (count != nullptr) {
      *count = digits;
    }
    value = result;
    return true;
  }

  // One of the names, as written; gives its index.
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      // substr shortens itself at the end of the text, so a cut-off name simply does not match.
      if (m_text.substr(m_at, names[i].size()) == names[i]) {
        m_at += names[i].size();
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // A fraction of a second as milliseconds, the rest cut off.
  bool fraction(int64_t& milliseconds) {
    size_t digits = 0;
    int64_t result = 0;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
      // Digits after the third are consumed but not kept, so "1239" gives 123.
      if (digits < 3) {
        result = result * 10 + (m_text[m_at] - '0');
      }
      ++m_at;
      ++digits;
    }
    if (digits == 0 || digits > 9) {
      return false;
    }
    // Scales short fractions up: "12" becomes 120 milliseconds.
    for (size_t i = digits; i < 3; ++i) {
      result *= 10;
    }
    milliseconds = result;
    return true;
  }

  // The name ends the word: "Mon" but not "Monday".
  bool wordEnds() const { return m_at == m_text.size() || m_text[m_at] == ' '; }

 private:
  std::string_view m_text;
  size_t m_at = 0;
};

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table; Valid tests it first and relies
// on && stopping there.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The time fields need no lower bound, as Cursor reads digits without a sign.
bool Valid(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Counts years from March, which puts the leap day at the end of the year; January and February
  // belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too: January of year 0 becomes year −1, which is era −1 and
  // year 399 within it.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // For 2024-01-15 the year is 2023 and the month index 10, so this is 306 + 14 = 320. The era is
  // 5 and the year in it 23, giving day 8720 of the era and 730485 + 8720 − 719468 = 19737 days.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool Clock(Cursor& cursor, Fields& f) {
  return cursor.number(1, 2, f.hour) && cursor.literal(':') && cursor.number(1, 2, f.minute) &&
         cursor.literal(':') && cursor.number(1, 2, f.second);
}

std::optional<uint64_t> ReadWeekdayLocal(std::string_view text) {
  Cursor cursor(text);
  Fields f;
  // Read only to consume the name; its value is not used afterwards.
  int weekday = 0;
  int month = 0;
  if (!cursor.name(kWeekdays, weekday) || !cursor.wordEnds() || !cursor.spaces() ||
      !cursor.name(kMonths, month) || !cursor.wordEnds() || !cursor.spaces() ||
      !cursor.number(1, 2, f.day) || !cursor.spaces() || !Clock(cursor, f) || !cursor.spaces() ||
      !cursor.number(4, 4, f.year) || !cursor.atEnd()) {
    return std::nullopt;
  }
  f.month = month + 1;
  if (!Valid(f)) {
    return std::nullopt;
  }
  std::tm local{};
  // std::tm counts years from 1900 and months from 0.
  local.tm_year = f.year - 1900;
  local.tm_mon = f.month - 1;
  local.tm_mday = f.day;
  local.tm_hour = f.hour;
  local.tm_min = f.minute;
  local.tm_sec = f.second;
  local.tm_isdst = -1;  // the zone's rule for that day
  const std::time_t seconds = std::mktime(&local);
  // mktime returns −1 when it fails, so this one test covers both failure and instants before
  // 1970.
  if (seconds < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(seconds) * 1000;
}

std::optional<uint64_t> ReadZoned(std::string_view text) {
  Cursor cursor(text);
  Fields f;
  if (!cursor.number(4, 4, f.year) || !cursor.literal('-') || !cursor.number(2, 2, f.month) ||
      !cursor.literal('-') || !cursor.number(2, 2, f.day) || !cursor.spaces() ||
      !cursor.number(2, 2, f.hour) || !cursor.literal(':') || !cursor.number(2, 2, f.minute) ||
      !cursor.literal(':') || !cursor.number(2, 2, f.second) || !cursor.literal('.') ||
      !cursor.fraction(f.milliseconds) || !cursor.spaces()) {
    return std::nullopt;
  }
  int sign = 0;
  if (cursor.literal('+')) {
    sign = 1;
  } else if (cursor.literal('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  int zoneHours = 0;
  int zoneMinutes = 0;
  if (!cursor.number(2, 2, zoneHours)) {
    return std::nullopt;
  }
  // The result is ignored on purpose: the colon in the offset is optional.
  cursor.literal(':');
  if (!cursor.number(2, 2, zoneMinutes) || !cursor.atEnd() || zoneHours > 23 ||
      zoneMinutes > 59 || !Valid(f)) {
    return std::nullopt;
  }
  // An offset east of UTC is positive and is subtracted below: 2024-01-15 10:00:00.12 +0100 is
  // 09:00:00.12 UTC, or 1705309200120 milliseconds.
  const int64_t offset = sign * (zoneHours * 3600 + zoneMinutes * 60);
  const int64_t seconds = DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 +
                          f.minute * 60 + f.second - offset;
  const int64_t milliseconds = seconds * 1000 + f.milliseconds;
  // Tested after the offset is applied, so 1970-01-01 00:00:00.0 +0100 is refused as one hour too
  // early.
  if (milliseconds < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(milliseconds);
}

}  // namespace

std::optional<uint64_t> readReportDate(std::string_view text, ReportDatePattern pattern) {
  switch (pattern) {
    case ReportDatePattern::weekdayLocal:
      return ReadWeekdayLocal(text);
    case ReportDatePattern::zoned:
      return ReadZoned(text);
  }
  // Reached only with a value that is not one of the enumerators.
  return std::nullopt;
}

}  // namespace Pelmora
