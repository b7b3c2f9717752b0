// The processes of systemQueries.h from Linux's /proc: paths, parents and owners, argument
// areas, the process list without the kernel's threads, resource use, the CPU timebase and the
// processors online.
#include "Common/systemQueries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <unordered_set>
#include <vector>

#include "Common/fileAccess.h"
#include "Common/procText.h"
#include "Common/systemQueriesLinux.h"

namespace Pelmora::system {

namespace {

std::string ProcPath(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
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

}  // namespace Pelmora::system
