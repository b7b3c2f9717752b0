// What /proc tells of one process at the moment an event about it is handled, and only if it is
// still the process the event was about.
//
// A process id names another process once the first has ended and been reaped. Every fact is
// therefore read through one open folder of the process (its /proc entry, which stays bound to
// that process and answers nothing once it is gone), and the folder is taken only when the
// process it names began no later than the event: a process begun after the event has reused
// the id. Start times are whole clock ticks (1/100 s), so a process begun in the same tick as the
// event still passes; that needs the whole id space to be used up within one tick, which no
// machine does.
//
// Contract:
//  1. ReadFacts(procRoot, pid, eventBootNs, part) gives the facts of process `pid` from
//     "<procRoot>/<pid>", or none when it is gone or began after `eventBootNs` (the event's time
//     on the boot clock, which counts suspended time as the start times do). `part` says what is
//     read beside "stat": the owner ids ("status"), the executable (the "exe" link) and the
//     arguments ("cmdline"). A fact that cannot be read (another user's executable for a
//     process without privilege, a process that ends between two reads) stays unknown; the facts
//     read are all of the same process.
//  2. Arguments are read within kMaxArgumentBytes and kMaxArguments (more is cut, and said);
//     texts are bytes as the kernel gives them. Paths are at most PATH_MAX bytes.
//  3. Nothing is logged or thrown but std::bad_alloc; any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::procevents {

inline constexpr size_t kMaxArgumentBytes = 16 * 1024;
inline constexpr size_t kMaxArguments = 128;

struct ProcessFacts {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t session = 0;
  std::optional<uid_t> ruid, euid;
  std::optional<gid_t> rgid, egid;
  uint64_t startTicks = 0;  // clock ticks after boot
  struct timeval startTime {};  // wall clock
  std::optional<std::string> executable;
  std::vector<std::string> arguments;
  bool argumentsCut = false;
};

enum FactParts : unsigned {
  kStatOnly = 0,
  kIds = 1,
  kExecutable = 2,
  kArguments = 4,
  kAllFacts = kIds | kExecutable | kArguments,
};

std::optional<ProcessFacts> ReadFacts(const std::string& procRoot, pid_t pid,
                                      uint64_t eventBootNs, unsigned parts = kAllFacts);

// The clocks' relation at one moment: what to add to a monotonic time to get the boot clock's
// and the wall clock's time of the same moment.
struct ClockOffsets {
  int64_t monotonicToBootNs = 0;
  int64_t monotonicToWallNs = 0;
  int64_t bootToWallNs = 0;
  static ClockOffsets Now();
};

inline constexpr uint64_t kNanosecondsPerTick = 10'000'000;  // the kernel's USER_HZ of 100

// Pure parsers of the texts, for the reader above and its tests.
struct StatFacts {
  pid_t ppid = 0;
  pid_t session = 0;
  uint64_t startTicks = 0;
};
// "stat": the name (field 2) lies between the first "(" and the last ")", so a name holding ") "
// never shifts the fields after it.
std::optional<StatFacts> ParseStat(const std::string& stat);
struct StatusIds {
  uid_t ruid = 0, euid = 0;
  gid_t rgid = 0, egid = 0;
};
// "status": the first two of the four numbers of its "Uid:" and "Gid:" lines.
std::optional<StatusIds> ParseStatusIds(const std::string& status);
// "cmdline": the NUL-ended arguments, within the bounds of rule 2.
std::vector<std::string> ParseArguments(const std::string& cmdline, bool& cut);

}  // namespace platform::procevents
