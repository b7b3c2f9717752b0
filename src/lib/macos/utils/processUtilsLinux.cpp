// The process facts from Linux's /proc: the owner from "status", the executable from the "exe"
// link or the start of "cmdline", the start time from "stat" and the boot time.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <new>
#include <string>

#include "macos/utils/procFiles.h"
#include "macos/utils/processUtils.h"

namespace telemetry::macos {

namespace {

std::string ProcPath(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

}  // namespace

quelt::expected<std::vector<pid_t>, TlmStatus> ProcessUtils::ListAllProcessIds() {
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  std::vector<pid_t> ids;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size() && pid > 0) {
      ids.push_back(pid);
    }
  }
  ::closedir(folder);
  return ids;
}

quelt::expected<ProcessShortInfo, TlmStatus> ProcessUtils::GetProcessShortInfo(pid_t pid) {
  if (pid <= 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  const std::optional<std::string> status = proc::ReadSmallFile(ProcPath(pid, "status"));
  if (!status) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  const std::optional<pid_t> ppid = proc::ParseParentPid(*status);
  const std::optional<uid_t> uid = proc::ParseEffectiveUid(*status);
  if (!ppid || !uid) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return ProcessShortInfo{*ppid, *uid};
}

quelt::expected<quelt::PlatformString, TlmStatus> ProcessUtils::GetProcessPath(pid_t pid) {
  if (pid <= 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  char path[4096] = {};
  const ssize_t length = ::readlink(ProcPath(pid, "exe").c_str(), path, sizeof(path) - 1);
  if (length <= 0) {
    // Kernel threads and zombies are listed but have no executable: their "exe" link is
    // missing while the process's folder is there.
    const bool listed = errno == ENOENT && ::access(ProcPath(pid, "stat").c_str(), F_OK) == 0;
    return quelt::unexpected(listed ? TlmStatus::NotFound : TlmStatus::Unexpected);
  }
  return quelt::PlatformString(path, static_cast<size_t>(length));
}

quelt::expected<uid_t, TlmStatus> ProcessUtils::GetProcessUid(pid_t pid) {
  if (pid <= 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  const std::optional<std::string> status = proc::ReadSmallFile(ProcPath(pid, "status"));
  if (!status) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  const std::optional<uid_t> uid = proc::ParseEffectiveUid(*status);
  if (!uid) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return *uid;
}

quelt::expected<quelt::PlatformString, TlmStatus> ProcessUtils::GetProcessImageName(pid_t pid) {
  if (pid <= 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  char path[4096] = {};
  const ssize_t length = ::readlink(ProcPath(pid, "exe").c_str(), path, sizeof(path) - 1);
  if (length > 0 && path[0] != '\0') {
    return quelt::PlatformString(path, static_cast<size_t>(length));
  }

  const long argMax = ::sysconf(_SC_ARG_MAX);
  if (argMax <= 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  // The argument area: the program path the process was started with comes first.
  std::optional<std::string> arguments;
  try {
    arguments = proc::ReadSmallFile(ProcPath(pid, "cmdline"), static_cast<size_t>(argMax));
  } catch (const std::bad_alloc&) {
    return quelt::unexpected(TlmStatus::OutOfMemory);
  }
  if (!arguments) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  if (arguments->empty() || arguments->front() == '\0') {
    return quelt::unexpected(TlmStatus::InvalidLength);
  }
  return quelt::PlatformString(arguments->c_str());
}

quelt::expected<SystemTimePoint, TlmStatus> ProcessUtils::GetProcessStartTime(pid_t pid) {
  if (pid <= 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  // Plain ifs: GCC 12 at -O2 misreads optionals chosen through the conditional operator.
  const std::optional<std::string> stat = proc::ReadSmallFile(ProcPath(pid, "stat"));
  if (!stat) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  const std::optional<uint64_t> ticks = proc::ParseStartTicks(*stat);
  const std::optional<std::string> kernelStat = proc::ReadSmallFile("/proc/stat", 1 << 20);
  if (!ticks || !kernelStat) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  const std::optional<int64_t> boot = proc::ParseBootTime(*kernelStat);
  const long hertz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hertz <= 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  const auto seconds = static_cast<int64_t>(*ticks / static_cast<uint64_t>(hertz));
  const auto micros =
      static_cast<int64_t>((*ticks % static_cast<uint64_t>(hertz)) * 1'000'000 /
                           static_cast<uint64_t>(hertz));
  return ToMillisecondTimePoint(*boot + seconds, micros);
}

}  // namespace telemetry::macos
