// The kernel, host and account queries of the common layer: the one place where the module asks
// the operating system directly. systemQueries.cpp asks the platform (libproc, sysctl, the host
// interfaces, the identity services); the systemQueries<Kind>Linux.cpp files (processes, files,
// machine, counters, links, accounts, one for each section below) read the same facts from
// Linux's /proc, /sys and the password file, so that everything built on them runs and is
// tested here.
//
// Contract:
//  1. Every call asks afresh (but activeProcessorCount on Linux, read at most once a second);
//     nothing is cached, logged or thrown (but std::bad_alloc).
//  2. Results that can fail are values: none, or the platform's error number (errno, or for
//     hostBasicInfo the kernel's return code).
//  3. argumentArea gives the process's argument area in the platform's second layout: a 32-bit
//     argument count in host byte order, the executable path, NUL bytes, then the arguments as
//     NUL-terminated texts (and after them the environment, which callers never read). It gives
//     at most `limit` bytes.
//  4. localUserAccounts gives the account names of the people's local accounts, in the order
//     of the account database, the process's one account rule (base/accounts.h): the
//     relocated etc/passwd when TLM_ROOT is set and it is there, the system's database
//     otherwise; on Linux the people's accounts have ids from 1000 to 60000. homeFolder and
//     accountId ask the same database.
//  5. Any thread at once.
//  6. processIds on Linux leaves out the kernel's threads: the platform has no such processes
//     but its kernel's own, pid 0. (Zombies stay, as they do on the platform.)
//  7. resourceUsage gives a process's use of the machine since it started. Its error is an errno
//     value: EACCES or EPERM when the caller may not read another user's process, ESRCH or
//     ENOENT when the process is gone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"

namespace Pelmora::system {

// ---- Processes ----

std::optional<std::string> executablePath(pid_t pid);

struct ProcessRecord {
  pid_t parent = -1;
  uid_t effectiveUid = 0;
};
std::optional<ProcessRecord> processRecord(pid_t pid);

// The largest argument area the kernel hands out (its argument maximum).
std::optional<size_t> argumentAreaLimit();
std::optional<std::string> argumentArea(pid_t pid, size_t limit);

// Every process id, in the kernel's order (rule 6).
std::optional<std::vector<pid_t>> processIds();

struct ResourceUsage {
  uint64_t userTime = 0;    // in the units of cpuTimebase
  uint64_t systemTime = 0;  // in the units of cpuTimebase
  uint64_t physicalFootprint = 0;  // bytes
  uint64_t diskBytesRead = 0;
  uint64_t diskBytesWritten = 0;
};
quelt::expected<ResourceUsage, int> resourceUsage(pid_t pid);

// The fraction that turns the CPU times of resourceUsage into nanoseconds; none when the
// platform gives none, or a zero denominator.
struct Timebase {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
};
std::optional<Timebase> cpuTimebase();

// The number of processors active now; 0 when it cannot be read.
uint32_t activeProcessorCount();

// ---- Files ----

// Whether a folder entry carries the platform's hidden flag (beside a leading ".").
bool hasHiddenFlag(const struct stat& status);
// The modification time of a status record, in seconds since 1970 with fractions.
double modificationSeconds(const struct stat& status);

// ---- Machine ----

// The "sysctl.proc_translated" value: 1 for a translated process; ENOENT where it does not
// exist.
quelt::expected<int, int> processTranslated();
// The machine name of the system's identification (uname), as the platform spells it: "arm64"
// or "x86_64".
quelt::expected<std::string, int> machineName();
// "machdep.cpu.brand_string".
std::optional<std::string> cpuBrand();
// "hw.model".
std::optional<std::string> hardwareModel();

struct HostBasicInfo {
  uint64_t maxMemory = 0;
  // The name of the processor type and subtype; none when the system has no name for it.
  std::optional<std::string> processorTypeName;
};
quelt::expected<HostBasicInfo, int> hostBasicInfo();

// The local host's own name (the fallback of the computer name).
std::optional<std::string> localHostName();

// The used-space attribute of the volume mounted at the path; none where it cannot be read.
std::optional<uint64_t> volumeSpaceUsed(const std::string& mountPoint);

struct OSVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t bugfix = 0;
};
std::optional<OSVersion> osVersion();

// Loads the application framework for a run loop that serves a host; false when it fails.
bool loadApplicationFramework();

// The abbreviation of the local time zone at this moment ("CET", "PDT"); none without one.
std::optional<std::string> timeZoneAbbreviation();

// ---- Performance counters ----
// On Linux these come from /proc (relocated under TLM_ROOT like a fixed path, so that tests can
// give fixture files there) and from the interface list.

// One processor's cumulative ticks, in the host's four states. Linux counts more states: I/O
// waits are idle time, interrupts and time taken by the hypervisor system time.
struct ProcessorTicks {
  int64_t user = 0;
  int64_t system = 0;
  int64_t idle = 0;
  int64_t nice = 0;
};
// Every processor's ticks, in the host's order; none when the host does not give them.
std::optional<std::vector<ProcessorTicks>> processorTicks();

// The virtual-memory counters of the host, in pages and events. Linux has no counterpart for
// some (speculative, throttled and purgeable pages, copy-on-write and zero-fill faults,
// reactivations, purges): those are 0. Its wired pages are the unevictable ones and the kernel's
// own (unreclaimable slabs, stacks, page tables); file-backed and anonymous pages are those of
// its page lists; the compressor is zswap.
struct VMCounters {
  int64_t freeCount = 0;
  int64_t activeCount = 0;
  int64_t inactiveCount = 0;
  int64_t speculativeCount = 0;
  int64_t throttledCount = 0;
  int64_t wiredCount = 0;
  int64_t purgeableCount = 0;
  int64_t faults = 0;
  int64_t cowFaults = 0;
  int64_t zeroFillCount = 0;
  int64_t reactivations = 0;
  int64_t purges = 0;
  int64_t externalPageCount = 0;
  int64_t internalPageCount = 0;
  int64_t totalUnCompressedPagesInCompressor = 0;
  int64_t compressorPageCount = 0;
  int64_t decompressions = 0;
  int64_t compressions = 0;
  int64_t pageIns = 0;
  int64_t pageOuts = 0;
  int64_t swapIns = 0;
  int64_t swapOuts = 0;
};
std::optional<VMCounters> vmCounters();

struct SwapUsage {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
  uint32_t pageSize = 0;
  bool encrypted = false;
};
// The error is an errno value.
quelt::expected<SwapUsage, int> swapUsage();
// Physical memory in bytes; the error is an errno value.
quelt::expected<uint64_t, int> physicalMemory();

// One link-layer entry of the interface list: an interface with its flags, its hardware
// address as text ("" when it has none) and its error counters (when the entry carries its
// statistics).
struct LinkEntry {
  std::string name;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool hasStatistics = false;
  std::string address;
  uint32_t inErrors = 0;
  uint32_t outErrors = 0;
};
// None when the list cannot be had or is empty.
std::optional<std::vector<LinkEntry>> linkEntries();

// One mounted file system: its type name, where it is mounted, what it is mounted from, and
// its sizes in fundamental blocks (0 for file systems that are not asked, such as network ones
// on Linux, which could keep the caller waiting for their server). A file system mounted from
// a device is listed once, however often it is mounted.
struct MountedFileSystem {
  std::string type;
  std::string mountedOn;
  std::string mountedFrom;
  uint64_t blockSize = 0;
  uint64_t totalBlocks = 0;
  uint64_t freeBlocks = 0;
};
// The failure of a listing: the count the listing call returned (below 1) and the errno value.
struct MountListingError {
  int returned = -1;
  int error = 0;
};
quelt::expected<std::vector<MountedFileSystem>, MountListingError> mountedFileSystems();

// ---- Network interfaces ----

// One row of the kernel's generic interface table (the interface MIB).
struct InterfaceRow {
  std::string name;
  uint64_t lineSpeed = 0;  // bits per second; 0 where the link reports none
  uint64_t receivedBytes = 0;
  uint64_t sentBytes = 0;
};
// The whole table in one sweep: each row from the first, or the platform's error number of a
// row that cannot be read; the error number when the table (its number of rows) cannot be read.
// On Linux one reading of /proc/net/dev gives every row: the links of the process's network
// namespace in the kernel's order and their counters; the speed is the one that
// /sys/class/net/<name>/speed gives (Mbit/s; 0 where it gives none, and for a link that is
// down), asked of the kernel directly.
using InterfaceTable = std::vector<quelt::expected<InterfaceRow, int>>;
quelt::expected<InterfaceTable, int> interfaceTable();

// ---- Accounts ----

// The error text describes a failed query.
quelt::expected<std::vector<std::string>, std::string> localUserAccounts();
std::optional<std::string> homeFolder(const std::string& accountName);
// The user id of an account name; none for a name the database does not know.
std::optional<uid_t> accountId(const std::string& accountName);

}  // namespace Pelmora::system
