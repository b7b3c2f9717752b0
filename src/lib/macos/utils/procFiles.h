// Readers of the Linux kernel's /proc files behind the process facts on Linux.
//
// The parsers take the text of one file and never throw; malformed text gives an empty
// optional. ReadSmallFile reads at most `limit` bytes of a file (the kernel's files are
// generated on read and have no useful size); it gives an empty optional when the file cannot
// be opened or read, and lets only std::bad_alloc out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry::macos::proc {

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit = 1 << 16);

// The effective id of the "Uid:" line of /proc/<pid>/status (the second of its four ids).
std::optional<uid_t> ParseEffectiveUid(std::string_view status);

// The "PPid:" line of /proc/<pid>/status.
std::optional<pid_t> ParseParentPid(std::string_view status);

// Field 22 of /proc/<pid>/stat: the start time in clock ticks after boot. The command name
// (field 2, in parentheses) may itself hold spaces and parentheses.
std::optional<uint64_t> ParseStartTicks(std::string_view stat);

// The "btime" line of /proc/stat: boot time in seconds since the epoch.
std::optional<int64_t> ParseBootTime(std::string_view stat);

}  // namespace telemetry::macos::proc
