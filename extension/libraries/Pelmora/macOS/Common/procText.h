// The texts of Linux's /proc that the Linux twin of systemQueries.h reads: a process's "stat",
// "status", "statm" and "io" files. Their content is outside input: a process names itself (the name
// in "stat" may hold spaces, parentheses and any byte but NUL), and a text may end anywhere
// when the process is gone while it is read.
//
// Contract:
//  1. Pure functions of the text; nothing is logged or thrown. Any thread.
//  2. A value is none unless its field is there and is a whole decimal number of its type
//     (no sign, no trailing bytes, no overflow).
//  3. statFields takes the name as what lies between the first "(" and the last ")", so a name
//     with ") " in it never shifts the fields after it.
//  4. statusIds reads the "PPid" line and the effective id, the second of the four of the "Uid"
//     line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Pelmora::system::proc {

// The text without the blanks (spaces, tabs, line ends) around it; a view into the text, also
// when that leaves nothing.
std::string_view trimmed(std::string_view text);

// The value of the first "<key><separator>" line (the key's first separator, "Name:" in
// /proc/<pid>/status, "pgfault 12" in /proc/vmstat), without the blanks around key and value.
std::optional<std::string_view> lineValue(std::string_view text, std::string_view key,
                                          char separator = ':');

// A whole unsigned decimal number.
std::optional<uint64_t> wholeNumber(std::string_view text);

// The flag of "stat" that marks a kernel thread.
inline constexpr uint64_t kKernelThreadFlag = 0x00200000;

struct StatFields {
  pid_t parent = -1;
  uint64_t flags = 0;
  uint64_t userTicks = 0;    // clock ticks spent in user mode
  uint64_t systemTicks = 0;  // clock ticks spent in the kernel
};
std::optional<StatFields> statFields(std::string_view stat);

// The process ids of a "children" file: numbers each followed by one space.
std::optional<std::vector<pid_t>> childIds(std::string_view children);

struct StatusIds {
  pid_t parent = -1;
  uid_t effectiveUid = 0;
};
std::optional<StatusIds> statusIds(std::string_view status);

// The second number of "statm": the pages the process holds in memory (what "status" shows as
// "VmRSS").
std::optional<uint64_t> statmResidentPages(std::string_view statm);

struct IoBytes {
  uint64_t read = 0;     // "read_bytes": fetched from storage
  uint64_t written = 0;  // "write_bytes": sent to storage
};
std::optional<IoBytes> ioBytes(std::string_view io);

// The "btime" line of the kernel's "/proc/stat": when the system booted, in seconds since 1970.
std::optional<uint64_t> bootSeconds(std::string_view stat);

}  // namespace Pelmora::system::proc
