// The process facts from the kernel's process table (sysctl) and libproc.
#include "macos/utils/processUtils.h"

#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace telemetry::macos {

namespace {

bool ReadKinfoProc(pid_t pid, struct kinfo_proc* info) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  size_t size = sizeof(*info);
  std::memset(info, 0, sizeof(*info));
  if (sysctl(mib, 4, info, &size, nullptr, 0) != 0 || size == 0) {
    return false;
  }
  return true;
}

}  // namespace

quelt::expected<std::vector<pid_t>, TlmStatus> ProcessUtils::ListAllProcessIds() {
  // Asked without a buffer, the kernel answers with the number of processes.
  const int count = proc_listallpids(nullptr, 0);
  if (count < 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  // Entries the second call does not fill (fewer processes by then) stay -1.
  std::vector<pid_t> ids(static_cast<size_t>(count), -1);
  proc_listallpids(ids.data(), static_cast<int>(ids.size() * sizeof(pid_t)));
  return ids;
}

quelt::expected<ProcessShortInfo, TlmStatus> ProcessUtils::GetProcessShortInfo(pid_t pid) {
  struct proc_bsdshortinfo info {};
  if (proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof(info)) !=
      static_cast<int>(sizeof(info))) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return ProcessShortInfo{static_cast<pid_t>(info.pbsi_ppid), info.pbsi_uid};
}

quelt::expected<quelt::PlatformString, TlmStatus> ProcessUtils::GetProcessPath(pid_t pid) {
  char path[PROC_PIDPATHINFO_MAXSIZE] = {};
  if (proc_pidpath(pid, path, sizeof(path)) <= 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return quelt::PlatformString(path);
}

quelt::expected<uid_t, TlmStatus> ProcessUtils::GetProcessUid(pid_t pid) {
  struct kinfo_proc info;
  if (!ReadKinfoProc(pid, &info)) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return info.kp_eproc.e_ucred.cr_uid;
}

quelt::expected<quelt::PlatformString, TlmStatus> ProcessUtils::GetProcessImageName(pid_t pid) {
  char path[PROC_PIDPATHINFO_MAXSIZE] = {};
  if (proc_pidpath(pid, path, sizeof(path)) > 0 && path[0] != '\0') {
    return quelt::PlatformString(path);
  }

  int argMax = 0;
  size_t size = sizeof(argMax);
  int argMaxMib[2] = {CTL_KERN, KERN_ARGMAX};
  if (sysctl(argMaxMib, 2, &argMax, &size, nullptr, 0) != 0 || argMax <= 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(argMax)]);
  if (!buffer) {
    return quelt::unexpected(TlmStatus::OutOfMemory);
  }
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size = static_cast<size_t>(argMax);
  if (sysctl(mib, 3, buffer.get(), &size, nullptr, 0) != 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  if (size < sizeof(int)) {
    return quelt::unexpected(TlmStatus::InvalidLength);
  }
  // The area starts with the argument count; the executable path follows.
  const char* start = buffer.get() + sizeof(int);
  return quelt::PlatformString(start, strnlen(start, size - sizeof(int)));
}

quelt::expected<SystemTimePoint, TlmStatus> ProcessUtils::GetProcessStartTime(pid_t pid) {
  struct kinfo_proc info;
  if (!ReadKinfoProc(pid, &info)) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return ToMillisecondTimePoint(info.kp_proc.p_starttime.tv_sec,
                                info.kp_proc.p_starttime.tv_usec);
}

}  // namespace telemetry::macos
