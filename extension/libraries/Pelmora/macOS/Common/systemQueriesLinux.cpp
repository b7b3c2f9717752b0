// The facts of systemQueries.h from Linux: processes from /proc, the machine from uname, /proc
// and /sys, the accounts from the password file, the OS version from the system version list
// that the stand-in machine carries at its fixed path, the performance counters from /proc
// relocated under TLM_ROOT, the link statistics from the interface list's packet entries.
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/sockios.h>
#include <mntent.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <CoreFoundation/CoreFoundation.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Common/cfUtils.h"
#include "base/accounts.h"
#include "Common/fileAccess.h"
#include "Common/procText.h"
#include "Common/systemQueries.h"
#include "base/fixedPath.h"

namespace Pelmora::system {

namespace {

constexpr size_t kSmallFileLimit = size_t{1} << 16;
constexpr const char* kSystemVersionFile = "/System/Library/CoreServices/SystemVersion.plist";
constexpr uid_t kFirstPersonUid = 1000;
constexpr uid_t kLastPersonUid = 60000;

std::string ProcPath(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  return value;
}

// The counters of a /proc text of "<name> <number>" lines (such as /proc/vmstat).
std::optional<int64_t> NamedCounter(std::string_view text, std::string_view name) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    const size_t gap = line.find(' ');
    if (gap != std::string_view::npos && line.substr(0, gap) == name) {
      return ParseNumber<int64_t>(proc::trimmed(line.substr(gap + 1)));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// A /proc file as the performance counters read it, relocated under TLM_ROOT; the error when
// it cannot be read.
quelt::expected<std::string, int> ProcText(const char* path) {
  std::error_code error;
  std::optional<std::string> text = readRegularFile(quelt::FixedPath(path), kDefaultReadLimit,
                                                    &error);
  if (!text) {
    return quelt::unexpected(error.value() != 0 ? error.value() : EIO);
  }
  return std::move(*text);
}

// A "<key>: <number> kB" figure of /proc/meminfo, in bytes.
std::optional<int64_t> MemInfoBytes(std::string_view text, std::string_view key) {
  const std::optional<std::string_view> value = proc::lineValue(text, key);
  if (!value) {
    return std::nullopt;
  }
  const std::optional<int64_t> kilobytes = ParseNumber<int64_t>(*value);
  if (!kilobytes || *kilobytes < 0 || *kilobytes > INT64_MAX / 1024) {
    return std::nullopt;
  }
  return *kilobytes * 1024;
}

int64_t PageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? size : 4096;
}

// A small /proc text of a process, read whole; the error is errno's.
quelt::expected<std::string, int> ProcessText(pid_t pid, const char* name) {
  const int fd = ::open(ProcPath(pid, name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return quelt::unexpected(errno);
  }
  std::string text(4096, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (text.size() >= kSmallFileLimit) {
        ::close(fd);
        return quelt::unexpected(EFBIG);
      }
      text.resize(text.size() * 2);
    }
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return quelt::unexpected(error);
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<size_t>(got);
  }
  ::close(fd);
  text.resize(filled);
  return text;
}

}  // namespace

std::optional<std::string> executablePath(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  char path[4096];
  const ssize_t length = ::readlink(ProcPath(pid, "exe").c_str(), path, sizeof(path));
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(path)) {
    return std::nullopt;
  }
  return std::string(path, static_cast<size_t>(length));
}

std::optional<ProcessRecord> processRecord(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const quelt::expected<std::string, int> status = ProcessText(pid, "status");
  if (!status) {
    return std::nullopt;
  }
  const std::optional<proc::StatusIds> ids = proc::statusIds(*status);
  if (!ids) {
    return std::nullopt;
  }
  return ProcessRecord{ids->parent, ids->effectiveUid};
}

std::optional<size_t> argumentAreaLimit() {
  const long limit = ::sysconf(_SC_ARG_MAX);
  if (limit <= 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(limit);
}

std::optional<std::string> argumentArea(pid_t pid, size_t limit) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::optional<std::string> arguments = readRegularFile(ProcPath(pid, "cmdline"), limit);
  if (!arguments) {
    return std::nullopt;
  }
  if (!arguments->empty() && arguments->back() != '\0') {
    arguments->push_back('\0');
  }
  uint32_t count = 0;
  for (const char byte : *arguments) {
    count += byte == '\0' ? 1 : 0;
  }
  // The platform's area starts with the path the program was executed from.
  std::string path = executablePath(pid).value_or(std::string(arguments->c_str()));
  std::string area(sizeof(count), '\0');
  std::memcpy(area.data(), &count, sizeof(count));
  area.append(path);
  area.append(4, '\0');
  area.append(*arguments);
  if (area.size() > limit) {
    area.resize(limit);
  }
  return area;
}

namespace {

// The kernel's threads: its thread daemon, process 2 when the process is a kernel thread (in a
// process-id space of its own, 2 is a process like any other and no kernel thread is seen), and
// the daemon's children. None when they cannot be told apart so cheaply.
std::optional<std::unordered_set<pid_t>> KernelThreads() {
  constexpr pid_t kThreadDaemon = 2;
  const quelt::expected<std::string, int> stat = ProcessText(kThreadDaemon, "stat");
  if (!stat) {
    return std::unordered_set<pid_t>{};
  }
  const std::optional<proc::StatFields> fields = proc::statFields(*stat);
  if (!fields || (fields->flags & proc::kKernelThreadFlag) == 0) {
    return std::unordered_set<pid_t>{};
  }
  const quelt::expected<std::string, int> children =
      ProcessText(kThreadDaemon, "task/2/children");
  if (!children) {
    return std::nullopt;
  }
  std::optional<std::vector<pid_t>> ids = proc::childIds(*children);
  if (!ids) {
    return std::nullopt;
  }
  std::unordered_set<pid_t> threads(ids->begin(), ids->end());
  threads.insert(kThreadDaemon);
  return threads;
}

// Whether the process is a kernel thread, asked of the process itself.
bool IsKernelThread(pid_t pid) {
  const quelt::expected<std::string, int> stat = ProcessText(pid, "stat");
  const std::optional<proc::StatFields> fields =
      stat ? proc::statFields(*stat) : std::optional<proc::StatFields>();
  return fields && (fields->flags & proc::kKernelThreadFlag) != 0;
}

}  // namespace

std::optional<std::vector<pid_t>> processIds() {
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) {
    return std::nullopt;
  }
  std::vector<pid_t> ids;
  while (const dirent* entry = ::readdir(folder)) {
    if (const std::optional<pid_t> id = ParseNumber<pid_t>(entry->d_name);
        id && std::to_string(*id) == entry->d_name) {
      ids.push_back(*id);
    }
  }
  ::closedir(folder);
  // Read after the listing, so that every kernel thread listed is among them.
  const std::optional<std::unordered_set<pid_t>> kernelThreads = KernelThreads();
  std::erase_if(ids, [&](pid_t id) {
    return kernelThreads ? kernelThreads->count(id) > 0 : IsKernelThread(id);
  });
  return ids;
}

quelt::expected<ResourceUsage, int> resourceUsage(pid_t pid) {
  if (pid <= 0) {
    return quelt::unexpected(ESRCH);
  }
  const quelt::expected<std::string, int> stat = ProcessText(pid, "stat");
  if (!stat) {
    return quelt::unexpected(stat.error());
  }
  const quelt::expected<std::string, int> statm = ProcessText(pid, "statm");
  if (!statm) {
    return quelt::unexpected(statm.error());
  }
  // Without the right to trace the process its counters of storage bytes are closed.
  const quelt::expected<std::string, int> io = ProcessText(pid, "io");
  if (!io) {
    return quelt::unexpected(io.error());
  }
  const std::optional<proc::StatFields> times = proc::statFields(*stat);
  const std::optional<uint64_t> resident = proc::statmResidentPages(*statm);
  const std::optional<proc::IoBytes> bytes = proc::ioBytes(*io);
  static const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (!times || !resident || !bytes || pageSize <= 0 ||
      *resident > UINT64_MAX / static_cast<uint64_t>(pageSize)) {
    return quelt::unexpected(EINVAL);
  }
  ResourceUsage usage;
  usage.userTime = times->userTicks;
  usage.systemTime = times->systemTicks;
  // The resident pages are the count that "status" gives as "VmRSS", without the rest of that
  // costly text.
  usage.physicalFootprint = *resident * static_cast<uint64_t>(pageSize);
  usage.diskBytesRead = bytes->read;
  usage.diskBytesWritten = bytes->written;
  return usage;
}

std::optional<Timebase> cpuTimebase() {
  // CPU times are in clock ticks: a tick is 10^9 / ticks-per-second nanoseconds.
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) {
    return std::nullopt;
  }
  const uint64_t perSecond = static_cast<uint64_t>(ticksPerSecond);
  const uint64_t common = std::gcd(uint64_t{1000000000}, perSecond);
  const uint64_t denominator = perSecond / common;
  if (denominator > UINT32_MAX) {
    return std::nullopt;
  }
  return Timebase{static_cast<uint32_t>(1000000000 / common), static_cast<uint32_t>(denominator)};
}

uint32_t activeProcessorCount() {
  // Linux gives the count only as a file (read by sysconf), which would cost a snapshot of all
  // processes as much as a file of each: it is read again once a second.
  struct Reading {
    uint32_t count = 0;
    std::chrono::steady_clock::time_point read;
  };
  static std::mutex mutex;
  static Reading last;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (last.count == 0 || now - last.read >= std::chrono::seconds(1)) {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    last.count =
        count > 0 && count <= static_cast<long>(UINT32_MAX) ? static_cast<uint32_t>(count) : 0;
    last.read = now;
  }
  return last.count;
}

// Linux folders have no hidden flag: only the leading "." hides an entry.
bool hasHiddenFlag(const struct stat&) { return false; }

double modificationSeconds(const struct stat& status) {
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

quelt::expected<int, int> processTranslated() { return quelt::unexpected(ENOENT); }

quelt::expected<std::string, int> machineName() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    return quelt::unexpected(errno);
  }
  std::string machine = names.machine;
  if (machine == "aarch64") {
    machine = "arm64";
  }
  return machine;
}

std::optional<std::string> cpuBrand() {
  const std::optional<std::string> info = readRegularFile("/proc/cpuinfo", kDefaultReadLimit);
  if (!info) {
    return std::nullopt;
  }
  const std::optional<std::string_view> brand = proc::lineValue(*info, "model name");
  if (!brand || brand->empty()) {
    return std::nullopt;
  }
  return std::string(*brand);
}

std::optional<std::string> hardwareModel() {
  const std::optional<std::string> model =
      readRegularFile("/sys/class/dmi/id/product_name", kSmallFileLimit);
  if (!model || proc::trimmed(*model).empty()) {
    return std::nullopt;
  }
  return std::string(proc::trimmed(*model));
}

quelt::expected<HostBasicInfo, int> hostBasicInfo() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) {
    return quelt::unexpected(errno != 0 ? errno : EINVAL);
  }
  HostBasicInfo info;
  info.maxMemory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  if (auto machine = machineName()) {
    info.processorTypeName = *machine;
  }
  return info;
}

std::optional<std::string> localHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<uint64_t> volumeSpaceUsed(const std::string&) { return std::nullopt; }

std::optional<OSVersion> osVersion() {
  const std::optional<std::string> bytes =
      readRegularFile(quelt::FixedPath(kSystemVersionFile), kSmallFileLimit);
  if (!bytes) {
    return std::nullopt;
  }
  CFRef<CFPropertyListRef> list = propertyListFrom(*bytes, kCFPropertyListImmutable);
  if (!isTextKeyedDictionary(list.get())) {
    return std::nullopt;
  }
  const std::optional<std::string> version =
      stringFrom(dictionaryValue(static_cast<CFDictionaryRef>(list.get()), "ProductVersion"));
  if (!version) {
    return std::nullopt;
  }
  uint32_t parts[3] = {0, 0, 0};
  std::string_view rest(*version);
  for (uint32_t& part : parts) {
    const size_t dot = rest.find('.');
    const std::optional<uint32_t> number =
        ParseNumber<uint32_t>(proc::trimmed(rest.substr(0, dot)));
    if (!number) {
      if (&part == &parts[0]) {
        return std::nullopt;
      }
      break;
    }
    part = *number;
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  return OSVersion{parts[0], parts[1], parts[2]};
}

bool loadApplicationFramework() { return true; }

std::optional<std::string> timeZoneAbbreviation() {
  ::tzset();
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr || local.tm_zone == nullptr ||
      local.tm_zone[0] == '\0') {
    return std::nullopt;
  }
  return std::string(local.tm_zone);
}

std::optional<std::vector<ProcessorTicks>> processorTicks() {
  const quelt::expected<std::string, int> text = ProcText("/proc/stat");
  if (!text) {
    return std::nullopt;
  }
  // "cpu<n> user nice system idle iowait irq softirq steal guest guest_nice"; the first line,
  // "cpu", is the sum of the others. Guest time is already counted as user time.
  std::vector<ProcessorTicks> ticks;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') {
      continue;
    }
    line.remove_prefix(line.find(' ') == std::string_view::npos ? line.size()
                                                                 : line.find(' '));
    int64_t fields[8] = {};
    size_t count = 0;
    while (count < 8) {
      line = proc::trimmed(line);
      const std::optional<int64_t> number = ParseNumber<int64_t>(line);
      if (!number) {
        break;
      }
      fields[count++] = *number;
      const size_t gap = line.find(' ');
      line.remove_prefix(gap == std::string_view::npos ? line.size() : gap);
    }
    if (count < 4) {
      return std::nullopt;
    }
    ProcessorTicks processor;
    processor.user = fields[0];
    processor.nice = fields[1];
    processor.system = fields[2] + fields[5] + fields[6] + fields[7];
    processor.idle = fields[3] + fields[4];
    ticks.push_back(processor);
  }
  if (ticks.empty()) {
    return std::nullopt;
  }
  return ticks;
}

std::optional<VMCounters> vmCounters() {
  const quelt::expected<std::string, int> memory = ProcText("/proc/meminfo");
  if (!memory) {
    return std::nullopt;
  }
  const int64_t page = PageSize();
  auto pages = [&](std::string_view key) -> std::optional<int64_t> {
    const std::optional<int64_t> bytes = MemInfoBytes(*memory, key);
    return bytes ? std::optional<int64_t>(*bytes / page) : std::nullopt;
  };
  const std::optional<int64_t> free = pages("MemFree");
  const std::optional<int64_t> active = pages("Active");
  const std::optional<int64_t> inactive = pages("Inactive");
  if (!free || !active || !inactive) {
    return std::nullopt;
  }
  VMCounters counters;
  counters.freeCount = *free;
  counters.activeCount = *active;
  counters.inactiveCount = *inactive;
  counters.wiredCount = pages("Unevictable").value_or(0) + pages("SUnreclaim").value_or(0) +
                        pages("KernelStack").value_or(0) + pages("PageTables").value_or(0);
  counters.externalPageCount =
      pages("Active(file)").value_or(0) + pages("Inactive(file)").value_or(0);
  counters.internalPageCount =
      pages("Active(anon)").value_or(0) + pages("Inactive(anon)").value_or(0);
  counters.compressorPageCount = pages("Zswap").value_or(0);
  counters.totalUnCompressedPagesInCompressor = pages("Zswapped").value_or(0);
  // The event counters are a bonus: a kernel without /proc/vmstat leaves them 0.
  if (const quelt::expected<std::string, int> events = ProcText("/proc/vmstat")) {
    auto counter = [&](std::string_view name) { return NamedCounter(*events, name).value_or(0); };
    const int64_t pagesPerKilobyte = page / 1024 > 0 ? page / 1024 : 1;
    counters.faults = counter("pgfault");
    counters.pageIns = counter("pgpgin") / pagesPerKilobyte;
    counters.pageOuts = counter("pgpgout") / pagesPerKilobyte;
    counters.swapIns = counter("pswpin");
    counters.swapOuts = counter("pswpout");
    counters.compressions = counter("zswpout");
    counters.decompressions = counter("zswpin");
  }
  return counters;
}

quelt::expected<SwapUsage, int> swapUsage() {
  const quelt::expected<std::string, int> memory = ProcText("/proc/meminfo");
  if (!memory) {
    return quelt::unexpected(memory.error());
  }
  const std::optional<int64_t> total = MemInfoBytes(*memory, "SwapTotal");
  const std::optional<int64_t> free = MemInfoBytes(*memory, "SwapFree");
  if (!total || !free) {
    return quelt::unexpected(EINVAL);
  }
  SwapUsage usage;
  usage.total = static_cast<uint64_t>(*total);
  usage.available = static_cast<uint64_t>(*free);
  usage.used = *total > *free ? static_cast<uint64_t>(*total - *free) : 0;
  usage.pageSize = static_cast<uint32_t>(PageSize());
  return usage;
}

quelt::expected<uint64_t, int> physicalMemory() {
  const quelt::expected<std::string, int> memory = ProcText("/proc/meminfo");
  if (!memory) {
    return quelt::unexpected(memory.error());
  }
  const std::optional<int64_t> total = MemInfoBytes(*memory, "MemTotal");
  if (!total || *total <= 0) {
    return quelt::unexpected(EINVAL);
  }
  return static_cast<uint64_t>(*total);
}

std::optional<std::vector<LinkEntry>> linkEntries() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0 || list == nullptr) {
    return std::nullopt;
  }
  // Linux gives each interface one packet entry, which carries the link statistics.
  std::vector<LinkEntry> entries;
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
        entry->ifa_name == nullptr) {
      continue;
    }
    LinkEntry link;
    link.name = entry->ifa_name;
    link.up = (entry->ifa_flags & IFF_UP) != 0;
    link.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    link.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (entry->ifa_data != nullptr) {
      const auto* statistics = static_cast<const struct rtnl_link_stats*>(entry->ifa_data);
      link.hasStatistics = true;
      link.inErrors = statistics->rx_errors;
      link.outErrors = statistics->tx_errors;
    }
    // The hardware address written directly: the name lookup knows no packet addresses.
    const auto* address = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
    static constexpr char kDigits[] = "0123456789abcdef";
    const size_t length = address->sll_halen < sizeof(address->sll_addr)
                              ? address->sll_halen
                              : sizeof(address->sll_addr);
    for (size_t i = 0; i < length; ++i) {
      if (i > 0) {
        link.address.push_back(':');
      }
      link.address.push_back(kDigits[address->sll_addr[i] >> 4]);
      link.address.push_back(kDigits[address->sll_addr[i] & 0xF]);
    }
    entries.push_back(std::move(link));
  }
  ::freeifaddrs(list);
  return entries;
}

quelt::expected<std::vector<MountedFileSystem>, MountListingError> mountedFileSystems() {
  // A network file system's sizes come from its server, which may never answer: only file
  // systems mounted from a local device are asked (the others count no disk space anyway).
  FILE* table = ::setmntent(quelt::FixedPath("/proc/self/mounts").c_str(), "re");
  if (table == nullptr) {
    return quelt::unexpected(MountListingError{-1, errno});
  }
  std::vector<MountedFileSystem> systems;
  // A device holds one file system, which Linux lists once per mount of it: bind mounts, btrfs
  // subvolumes, the copies a container's mount namespace got. Each is listed at its first
  // mount only, as the file system it is, so that its space is not counted again.
  std::unordered_set<std::string> devices;
  struct mntent entry {};
  char buffer[4 * PATH_MAX];
  while (::getmntent_r(table, &entry, buffer, sizeof(buffer)) != nullptr) {
    MountedFileSystem system;
    system.type = entry.mnt_type;
    system.mountedOn = entry.mnt_dir;
    system.mountedFrom = entry.mnt_fsname;
    if (std::strncmp(entry.mnt_fsname, "/dev/", 5) == 0) {
      // The kernel's own name, as the storage media are named (/dev/mapper/root is /dev/dm-0).
      char resolved[PATH_MAX];
      if (::realpath(entry.mnt_fsname, resolved) != nullptr) {
        system.mountedFrom = resolved;
      }
      if (!devices.insert(system.mountedFrom).second) {
        continue;
      }
      struct statvfs sizes {};
      if (::statvfs(entry.mnt_dir, &sizes) == 0) {
        system.blockSize = sizes.f_frsize;
        system.totalBlocks = sizes.f_blocks;
        system.freeBlocks = sizes.f_bfree;
      }
    }
    systems.push_back(std::move(system));
  }
  ::endmntent(table);
  if (systems.empty()) {
    return quelt::unexpected(MountListingError{0, 0});
  }
  return systems;
}

quelt::expected<std::vector<std::string>, std::string> localUserAccounts() {
  const auto accounts = quelt::AllAccounts();
  if (!accounts) {
    return quelt::unexpected("The account database " + quelt::AccountDatabaseName() +
                             " cannot be read: " + accounts.error().message());
  }
  std::vector<std::string> names;
  for (const quelt::Account& account : *accounts) {
    if (account.uid >= kFirstPersonUid && account.uid <= kLastPersonUid) {
      names.push_back(account.name);
    }
  }
  return names;
}

std::optional<std::string> homeFolder(const std::string& accountName) {
  const auto account = quelt::AccountNamed(accountName);
  if (!account || !*account || (*account)->home.empty()) {
    return std::nullopt;
  }
  return std::move((*account)->home);
}

std::optional<uid_t> accountId(const std::string& accountName) {
  const auto account = quelt::AccountNamed(accountName);
  if (!account || !*account) {
    return std::nullopt;
  }
  return (*account)->uid;
}

namespace {

constexpr const char* kNetDevTable = "/proc/net/dev";
constexpr size_t kNetDevLimit = size_t{1} << 20;

// The links of /proc/net/dev ("  eth0: <16 counters>" after two heading lines), in its order:
// name, received bytes (the first counter) and sent bytes (the ninth).
quelt::expected<std::vector<InterfaceRow>, int> NetDevRows() {
  std::error_code error;
  const std::optional<std::string> table = readRegularFile(kNetDevTable, kNetDevLimit, &error);
  if (!table) {
    return quelt::unexpected(error.value() != 0 ? error.value() : EIO);
  }
  std::vector<InterfaceRow> rows;
  std::string_view rest = *table;
  for (int line = 0; !rest.empty(); ++line) {
    const size_t end = rest.find('\n');
    const std::string_view text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t colon = text.find(':');
    if (line < 2 || colon == std::string_view::npos) {
      continue;
    }
    InterfaceRow row;
    row.name = std::string(proc::trimmed(text.substr(0, colon)));
    std::string_view counters = text.substr(colon + 1);
    for (int field = 0; field < 9; ++field) {
      counters = proc::trimmed(counters);
      uint64_t value = 0;
      const auto [stop, failure] =
          std::from_chars(counters.data(), counters.data() + counters.size(), value);
      if (failure != std::errc()) {
        break;
      }
      counters.remove_prefix(static_cast<size_t>(stop - counters.data()));
      if (field == 0) {
        row.receivedBytes = value;
      } else if (field == 8) {
        row.sentBytes = value;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The links' speeds in bits per second, as the speed attribute of /sys/class/net/<name> gives
// them in Mbit/s (0 for a link that reports none, and for one that is down), asked of the
// kernel through one socket: two requests a link instead of a file's four calls.
class LinkSpeeds {
 public:
  LinkSpeeds() : m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~LinkSpeeds() {
    if (m_socket >= 0) {
      ::close(m_socket);
    }
  }
  LinkSpeeds(const LinkSpeeds&) = delete;
  LinkSpeeds& operator=(const LinkSpeeds&) = delete;

  uint64_t Of(const std::string& name) const {
    if (m_socket < 0 || name.empty() || name.size() >= IFNAMSIZ) {
      return 0;
    }
    struct ifreq request {};
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(m_socket, SIOCGIFFLAGS, &request) != 0 || (request.ifr_flags & IFF_UP) == 0) {
      return 0;
    }
    struct ethtool_cmd settings {};
    settings.cmd = ETHTOOL_GSET;
    request.ifr_data = reinterpret_cast<char*>(&settings);
    if (::ioctl(m_socket, SIOCETHTOOL, &request) != 0) {
      return 0;
    }
    const uint32_t megabits = ethtool_cmd_speed(&settings);
    if (megabits == 0 || megabits == static_cast<uint32_t>(SPEED_UNKNOWN)) {
      return 0;
    }
    return static_cast<uint64_t>(megabits) * 1000000u;
  }

 private:
  const int m_socket;
};

}  // namespace

quelt::expected<InterfaceTable, int> interfaceTable() {
  auto rows = NetDevRows();
  if (!rows) {
    return quelt::unexpected(rows.error());
  }
  InterfaceTable table;
  table.reserve(rows->size());
  const LinkSpeeds speeds;
  for (InterfaceRow& row : *rows) {
    row.lineSpeed = speeds.Of(row.name);
    table.emplace_back(std::move(row));
  }
  return table;
}

}  // namespace Pelmora::system
