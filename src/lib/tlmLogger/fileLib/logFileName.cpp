#include "tlmLogger/fileLib/logFileName.h"

#include <charconv>

namespace telemetry {

namespace {

bool ParseNumber(std::string_view text, std::size_t digits, int& out) {
  if (text.size() != digits) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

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
  tm.tm_hour = clock / 10000;
  tm.tm_min = clock / 100 % 100;
  tm.tm_sec = clock % 100;
  tm.tm_isdst = 0;
  return std::mktime(&tm);
}

}  // namespace telemetry
