// Reading the parts of a log file name ("<base>-<tag>-[<uid>-]<yyyy>-<mm>-<dd>-<hhmmss>.txt").
// Plain functions on text; any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

namespace telemetry {

// The name cut at every "-".
std::vector<std::string_view> SplitLogFileName(std::string_view name);

// The time of the date and time fields of a name (four, six digits then
// anything, as in "134501.txt"), read as local time with daylight-saving time
// not in effect; nothing when a field is not all digits of its width.
std::optional<std::time_t> LogFileNameTime(std::string_view year, std::string_view month,
                                           std::string_view day, std::string_view hms);

}  // namespace telemetry
