// Reading the parts of a log file name ("<base>-<tag>-[<uid>-]<yyyy>-<mm>-<dd>-<hhmmss>.txt").
// Plain functions on text; any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

namespace telemetry {

// Which user id field a log file name has: none (the daemon's logs), any digits (the session
// logs of every user), or one user's id (UidField::kThisUid with its digits).
enum class UidField { kNone, kAnyDigits, kThisUid };

// Whether the whole name has the form of a log file name: anything without a line break, "-",
// at most five lower-case letters, "-", the user id field (with its "-") when there is one,
// then "<yyyy>-<mm>-<dd>-<hhmmss>", any one character but a line break and "txt". That is
// what a full match of ".*-[a-z]{0,5}-[<uid>-]<date and time>.txt" (ECMAScript) accepts,
// found by reading from the end: no recursion, whatever the name (the session folder is open
// to every user).
bool IsLogFileName(std::string_view name, UidField field, std::string_view uid = {});

// The name cut at every "-".
std::vector<std::string_view> SplitLogFileName(std::string_view name);

// The time of the date and time fields of a name (four, six digits then
// anything, as in "134501.txt"), read as local time with daylight-saving time
// not in effect; nothing when a field is not all digits of its width.
std::optional<std::time_t> LogFileNameTime(std::string_view year, std::string_view month,
                                           std::string_view day, std::string_view hms);

}  // namespace telemetry
