/*
 * Builds the description of one process from the system query layer and the user database. make
 * gathers the parent, user id, user name and path in turn and calls the constructor only when it
 * has them all, so no half-filled object is returned. The constructor derives the name from the
 * path. Process id 0 takes fixed values in both make and filePath and skips the process queries.
 */
#include "ResourceConsumerEvents/processInfo.h"

#include <cerrno>

#include "Common/Logger.h"
#include "Common/accounts.h"
#include "Common/systemQueries.h"

namespace Pelmora {

namespace {

constexpr const char* kKernelTask = "kernel_task";

}  // namespace

ProcessInfo::ProcessInfo(int32_t pid, int32_t ppid, uint32_t uid, std::string userName,
                         std::string path)
    : m_path(std::move(path)), m_pid(pid), m_ppid(ppid), m_uid(uid), m_userName(std::move(userName)) {
  // "/usr/libexec/syslogd" gives "syslogd", while "kernel_task" has no slash and is kept whole.
  const size_t slash = m_path.find_last_of('/');
  m_name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

std::optional<std::string> ProcessInfo::filePath(int32_t pid) {
  if (pid == 0) {
    return std::string(kKernelTask);
  }
  return system::executablePath(pid);
}

std::optional<ProcessInfo> ProcessInfo::make(int32_t pid) {
  std::optional<system::ProcessRecord> record;
  if (pid == 0) {
    // The kernel's own process is its own parent and belongs to root.
    record = system::ProcessRecord{0, 0};
  } else {
    record = system::processRecord(pid);
  }
  if (!record) {
    // The platform's process-information call answers 0 bytes when it fails.
    Logger::logError("Unable to get shortbsdinfo for pid %d. status: %d", pid, 0);
    return std::nullopt;
  }
  std::optional<std::string> userName = accounts::recentNameOf(record->effectiveUid);
  if (!userName) {
    Logger::logError("Unable to get pwinfo for %d. errno: %d", pid, errno);
    return std::nullopt;
  }
  std::optional<std::string> path = filePath(pid);
  if (!path) {
    Logger::logError("Unable to get path for %d.", pid);
    return std::nullopt;
  }
  return ProcessInfo(pid, record->parent, record->effectiveUid, std::move(*userName),
                     std::move(*path));
}

}  // namespace Pelmora
