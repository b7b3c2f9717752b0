#include "procevents/ProcessFacts.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace platform::procevents {

namespace {

// Small /proc texts are read whole up to this; "cmdline" up to its own bound.
constexpr size_t kMaxTextBytes = 8192;

class Folder {
 public:
  explicit Folder(int fd) : m_fd(fd) {}
  ~Folder() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int Fd() const { return m_fd; }

 private:
  int m_fd;
};

std::optional<std::string> ReadText(int folder, const char* name, size_t limit) {
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  text.resize(limit);
  size_t filled = 0;
  bool failed = false;
  while (filled < limit) {
    const ssize_t n = ::read(fd, text.data() + filled, limit - filled);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) {
    return std::nullopt;
  }
  text.resize(filled);
  return text;
}

// A field the kernel writes as plain decimal digits; a sign is no such field.
template <typename T>
std::optional<T> Number(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The whitespace-separated words of `text`, from its start.
std::vector<std::string_view> Words(std::string_view text, size_t most) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (words.size() < most) {
    at = text.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) {
      break;
    }
    size_t end = text.find_first_of(" \t\n", at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

std::optional<std::string_view> LineValue(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

int64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

ClockOffsets ClockOffsets::Now() {
  const int64_t monotonic = Nanoseconds(CLOCK_MONOTONIC);
  const int64_t boot = Nanoseconds(CLOCK_BOOTTIME);
  const int64_t wall = Nanoseconds(CLOCK_REALTIME);
  return {boot - monotonic, wall - monotonic, wall - boot};
}

std::optional<StatFacts> ParseStat(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || stat.find('(') > close) {
    return std::nullopt;
  }
  // After the name: state (3), ppid (4), pgrp (5), session (6), ... starttime (22).
  const std::vector<std::string_view> fields =
      Words(std::string_view(stat).substr(close + 1), 20);
  if (fields.size() < 20) {
    return std::nullopt;
  }
  const auto ppid = Number<pid_t>(fields[1]);
  const auto session = Number<pid_t>(fields[3]);
  const auto start = Number<uint64_t>(fields[19]);
  if (!ppid || !session || !start) {
    return std::nullopt;
  }
  return StatFacts{*ppid, *session, *start};
}

std::optional<StatusIds> ParseStatusIds(const std::string& status) {
  const auto uids = LineValue(status, "Uid");
  const auto gids = LineValue(status, "Gid");
  if (!uids || !gids) {
    return std::nullopt;
  }
  const auto u = Words(*uids, 2);
  const auto g = Words(*gids, 2);
  if (u.size() < 2 || g.size() < 2) {
    return std::nullopt;
  }
  const auto ruid = Number<uid_t>(u[0]);
  const auto euid = Number<uid_t>(u[1]);
  const auto rgid = Number<gid_t>(g[0]);
  const auto egid = Number<gid_t>(g[1]);
  if (!ruid || !euid || !rgid || !egid) {
    return std::nullopt;
  }
  return StatusIds{*ruid, *euid, *rgid, *egid};
}

std::vector<std::string> ParseArguments(const std::string& cmdline, bool& cut) {
  std::vector<std::string> arguments;
  cut = cmdline.size() > kMaxArgumentBytes;
  const std::string_view within(cmdline.data(), std::min(cmdline.size(), kMaxArgumentBytes));
  size_t at = 0;
  while (at < within.size()) {
    if (arguments.size() == kMaxArguments) {
      cut = true;
      break;
    }
    const size_t end = within.find('\0', at);
    if (end == std::string_view::npos) {
      // An argument that runs past the bound is cut; one the process left unended is whole.
      arguments.emplace_back(within.substr(at));
      break;
    }
    arguments.emplace_back(within.substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

std::optional<ProcessFacts> ReadFacts(const std::string& procRoot, pid_t pid,
                                      uint64_t eventBootNs, unsigned parts) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const std::string path = procRoot + "/" + std::to_string(pid);
  Folder folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (folder.Fd() < 0) {
    return std::nullopt;
  }
  const std::optional<std::string> statText = ReadText(folder.Fd(), "stat", kMaxTextBytes);
  const std::optional<StatFacts> stat = statText ? ParseStat(*statText) : std::nullopt;
  if (!stat || stat->startTicks > eventBootNs / kNanosecondsPerTick) {
    return std::nullopt;  // gone, or the id names a process begun after the event
  }
  ProcessFacts facts;
  facts.pid = pid;
  facts.ppid = stat->ppid;
  facts.session = stat->session;
  facts.startTicks = stat->startTicks;
  const int64_t startWallNs =
      static_cast<int64_t>(stat->startTicks * kNanosecondsPerTick) + ClockOffsets::Now().bootToWallNs;
  facts.startTime.tv_sec = static_cast<time_t>(startWallNs / 1'000'000'000);
  facts.startTime.tv_usec = static_cast<suseconds_t>(startWallNs % 1'000'000'000 / 1000);
  if (parts & kIds) {
    if (const auto status = ReadText(folder.Fd(), "status", kMaxTextBytes)) {
      if (const auto ids = ParseStatusIds(*status)) {
        facts.ruid = ids->ruid;
        facts.euid = ids->euid;
        facts.rgid = ids->rgid;
        facts.egid = ids->egid;
      }
    }
  }
  if (parts & kExecutable) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(folder.Fd(), "exe", target, sizeof(target));
    if (n > 0 && static_cast<size_t>(n) < sizeof(target)) {
      facts.executable.emplace(target, static_cast<size_t>(n));
    }
  }
  if (parts & kArguments) {
    if (const auto cmdline = ReadText(folder.Fd(), "cmdline", kMaxArgumentBytes + 1)) {
      facts.arguments = ParseArguments(*cmdline, facts.argumentsCut);
    }
  }
  return facts;
}

}  // namespace platform::procevents
