// The one reader of the dates that diagnostic reports carry. Reports are written by the system
// in fixed English names, so the names are read as such whatever the machine's locale.
//
// Patterns:
//  - weekdayLocal: "Mon Jan 15 10:00:00 2024" (weekday, month, day, time, year), a clock time in
//    the machine's time zone. Names are the three-letter English ones, as written ("Mon",
//    "Jan"); the day and the time's fields have one or two digits, the year four; fields are
//    separated by runs of spaces. The weekday is not checked against the date.
//  - zoned: "2024-01-15 10:00:00.12 +0100" (date, time with a fraction of one to nine digits,
//    zone offset "+hhmm" or "+hh:mm"), the instant that the offset fixes.
// The whole text must be the date. The result is milliseconds since 1970-01-01 00:00 UTC, a
// fraction below one millisecond cut off; none for text in another form, a day the month does
// not have, or an instant before 1970.
//
// Pure function; any thread (the machine's time zone is read through the C library).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace Pelmora {

enum class ReportDatePattern { weekdayLocal, zoned };

std::optional<uint64_t> readReportDate(std::string_view text, ReportDatePattern pattern);

}  // namespace Pelmora
