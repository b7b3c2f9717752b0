/*
 * Recognises log file names and takes them apart on string views, without regular expressions. The
 * check reads from the end, first the fixed-width date and time, then the optional user id, then
 * the tag, since the base name may itself hold dashes. The pieces of a split name are views into
 * the caller's text, which must outlive them.
 */
#include "tlmLogger/fileLib/logFileName.h"

#include <charconv>

namespace telemetry {

namespace {

// The width must match exactly and from_chars must use up the whole text, so "5" is refused as a
// two-digit month.
bool ParseNumber(std::string_view text, std::size_t digits, int& out) {
  if (text.size() != digits) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `text`, at `at`, holds `count` digits.
bool DigitsAt(std::string_view text, std::size_t at, std::size_t count) {
  // There is no bounds check: the caller makes sure that at + count lies within the text.
  for (std::size_t i = at; i < at + count; ++i) {
    if (!IsDigit(text[i])) {
      return false;
    }
  }
  return true;
}

// Whether `head` ends with "-" and at most five lower-case letters (".*-[a-z]{0,5}").
bool EndsWithTag(std::string_view head) {
  std::size_t letters = 0;
  // Counting goes on to six to tell a longer run from a full tag: "x-info" stops at 4 and finds
  // the dash, "x-abcdef" reaches 6 and fails.
  while (letters < head.size() && letters <= 5 && head[head.size() - 1 - letters] >= 'a' &&
         head[head.size() - 1 - letters] <= 'z') {
    ++letters;
  }
  return letters <= 5 && letters < head.size() && head[head.size() - 1 - letters] == '-';
}

}  // namespace

bool IsLogFileName(std::string_view name, UidField field, std::string_view uid) {
  // "-yyyy-mm-dd-hhmmss", one character, "txt".
  constexpr std::size_t kTail = 22;
  if (name.size() < kTail || name.find_first_of("\n\r") != std::string_view::npos) {
    return false;
  }
  const std::string_view tail = name.substr(name.size() - kTail);
  // Dashes stand at 0, 5, 8 and 11, the time at 12 to 17, any character at 18.
  if (tail[0] != '-' || !DigitsAt(tail, 1, 4) || tail[5] != '-' || !DigitsAt(tail, 6, 2) ||
      tail[8] != '-' || !DigitsAt(tail, 9, 2) || tail[11] != '-' || !DigitsAt(tail, 12, 6) ||
      tail.substr(19) != "txt") {
    return false;
  }
  std::string_view head = name.substr(0, name.size() - kTail);
  switch (field) {
    case UidField::kNone:
      break;
    case UidField::kAnyDigits: {
      // The digits right before the date are the field, all of them: only a "-" may precede it.
      std::size_t digits = 0;
      while (digits < head.size() && IsDigit(head[head.size() - 1 - digits])) {
        ++digits;
      }
      if (digits == head.size() || head[head.size() - 1 - digits] != '-') {
        return false;
      }
      // Takes the dash too: "app-info-501" becomes "app-info", and an empty id removes just the
      // dash.
      head.remove_suffix(digits + 1);
      break;
    }
    case UidField::kThisUid:
      // Checking the dash before the id keeps 1501 from passing for 501.
      if (head.size() < uid.size() + 1 || !head.ends_with(uid) ||
          head[head.size() - uid.size() - 1] != '-') {
        return false;
      }
      head.remove_suffix(uid.size() + 1);
      break;
  }
  return EndsWithTag(head);
}

std::vector<std::string_view> SplitLogFileName(std::string_view name) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = name.find('-', start);
    fields.push_back(name.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) {
      return fields;
    }
    start = dash + 1;
  }
}

std::optional<std::time_t> LogFileNameTime(std::string_view year, std::string_view month,
                                           std::string_view day, std::string_view hms) {
  std::tm tm{};
  int clock = 0;
  if (!ParseNumber(year, 4, tm.tm_year) || !ParseNumber(month, 2, tm.tm_mon) ||
      !ParseNumber(day, 2, tm.tm_mday) || !ParseNumber(hms.substr(0, 6), 6, clock)) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // 134501 splits into 13, 1345 % 100 = 45, and 1.
  tm.tm_hour = clock / 10000;
  tm.tm_min = clock / 100 % 100;
  tm.tm_sec = clock % 100;
  tm.tm_isdst = 0;
  return std::mktime(&tm);
}

}  // namespace telemetry
