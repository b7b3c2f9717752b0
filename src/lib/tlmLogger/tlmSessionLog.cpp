// The daemon's keeping of the shared per-user session-log folder.
//
// The folder is shared by every user's agent, so what the daemon (root) does
// there is held to files it can tell are session logs: a name of the
// session-log pattern, a plain file (never followed through a link), owned
// by the user whose id the name carries. The folder's own mode is set only
// on a folder the daemon owns, opened without following a link.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iostream>

#include "base/fixedPath.h"
#include "tlmLogger/fileLib/fileUtil.h"
#include "tlmLogger/fileLib/logFileName.h"
#include "tlmLogger/tlmLogMgr.h"
#include "tlmLogger/tlmLoggerConfig.h"

namespace telemetry {

namespace cfg = tlmLoggerConfig;

namespace {

constexpr mode_t kSessionFolderMode = 01777;  // everybody writes, owners delete

bool ParseUid(std::string_view text, std::uint32_t& out) {
  if (text.empty()) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The fields of a session-log name, read from its end so that a base name
// with "-" in it does not shift them.
struct SessionLogName {
  std::uint32_t uid = 0;
  std::int64_t time = 0;
};

std::optional<SessionLogName> SplitSessionLogName(std::string_view name) {
  const auto fields = SplitLogFileName(name);
  if (fields.size() < 7) {
    return std::nullopt;
  }
  const std::size_t n = fields.size();
  SessionLogName parsed;
  const auto time = LogFileNameTime(fields[n - 4], fields[n - 3], fields[n - 2], fields[n - 1]);
  if (!time || !ParseUid(fields[n - 5], parsed.uid)) {
    return std::nullopt;
  }
  parsed.time = static_cast<std::int64_t>(*time);
  return parsed;
}

}  // namespace

quelt::expected<std::shared_ptr<SessionLogFile>, TlmStatus> TlmLogMgr::ParseSessionLogFile(
    const quelt::PlatformString& path, const quelt::PlatformString& name) {
  if (!IsLogFileName(name, UidField::kAnyDigits)) {
    return quelt::unexpected(TlmStatus::InvalidFormat);
  }
  const auto parsed = SplitSessionLogName(name);
  if (!parsed) {
    return quelt::unexpected(TlmStatus::InvalidFormat);
  }
  auto file = std::make_shared<SessionLogFile>();
  file->name = name;
  file->path = path;
  file->time = parsed->time;
  return file;
}

quelt::PlatformString TlmLogMgr::SessionFolderLocked() {
  quelt::PlatformString folder = m_optionStorage->ReadValue(cfg::SessionLogFolder);
  return folder.empty() ? quelt::PlatformString(quelt::FixedPath(kSessionLogFolder)) : folder;
}

void TlmLogMgr::CreateSessionLogFolder() {
  const quelt::PlatformString folder = SessionFolderLocked();
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return;
    }
    if (const std::error_code error = TlmCreateFolder(folder, true)) {
      auto utf8 = folder.ToUtf8String(quelt::ConvertStringMode::Exact);
      QUELT_LOG_ERROR(m_logger, "Failed to create session log directory, path: {}, error: {}",
                      utf8 ? *utf8 : std::string("{invalid string}"), error.value());
      std::cout << "error: Failed to create session log directory, path: " << folder
                << ", with error: " << error.value() << std::endl;
      return;
    }
  }
  // Right after creating it too, so that the agents can write at once. Only
  // a folder of the daemon's own, never through a link; a failure leaves the
  // folder as it is.
  TlmChangePermissions(folder, kSessionFolderMode);
}

void TlmLogMgr::StartCleanupTimer() {
  if (m_cleanupTimerStarted.load()) {
    return;
  }
  // The first clean-up at once, then one an hour. A timer whose executor is
  // gone does nothing.
  m_cleanupTimer.Start(0, 3600LL * 1000 * 1000 * 1000);
  m_cleanupTimerStarted.store(true);
}

void TlmLogMgr::StopCleanupTimer(Lock& lock) {
  if (!m_cleanupTimerStarted.load()) {
    return;
  }
  m_cleanupTimer.Stop();
  m_cleanupTimerStarted.store(false);
  // A running clean-up waits for the mutex: let it finish.
  lock.unlock();
  m_cleanupTimer.Sync();
  lock.lock();
}

void TlmLogMgr::CleanupOutdatedSessionLog() {
  std::lock_guard lock(m_mutex);
  if (!m_optionStorage || m_session) {
    return;
  }
  const std::filesystem::path folder(SessionFolderLocked());
  auto files = EnumSessionLogFiles(folder);
  if (!files.empty()) {
    RemoveSessionLogFiles(files);
  }
}

std::vector<std::shared_ptr<SessionLogFile>> TlmLogMgr::EnumSessionLogFiles(
    const std::filesystem::path& folder) {
  std::vector<std::shared_ptr<SessionLogFile>> files;
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    return files;
  }
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return files;
  }
  const std::string prefix = folder.string() + "/";
  while (const dirent* entry = ::readdir(dir)) {
    const quelt::PlatformString name(entry->d_name);
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0) {
      continue;
    }
    auto parsed = ParseSessionLogFile(prefix + name, name);
    if (!parsed) {
      continue;
    }
    const auto fields = SplitSessionLogName(name);
    struct stat st {};
    if (!fields || ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != fields->uid) {
      continue;  // not a plain file of the user the name says
    }
    auto& file = *parsed;
    if (auto created = GetFileCreationTime(file->path)) {
      file->time = static_cast<std::int64_t>(*created);
    }
    files.push_back(std::move(file));
  }
  ::closedir(dir);
  // Oldest first; equal times by name, which carries the time to the second.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a->time != b->time ? a->time < b->time : a->name < b->name;
  });
  return files;
}

void TlmLogMgr::RemoveSessionLogFiles(std::vector<std::shared_ptr<SessionLogFile>>& files) {
  const int maxNumFiles = m_optionStorage->ReadValue(cfg::SessionMaxNumFiles);
  if (maxNumFiles < 0) {
    QUELT_LOG_ERROR(m_logger, "Max file count is invalid.");
    return;
  }
  if (!m_userUtils) {
    QUELT_LOG_ERROR(m_logger, "UserUtils is not initialized.");
    return;
  }
  std::int64_t users = static_cast<std::int64_t>(m_userUtils->ListConsoleUsers().size());
  const int userCountTest = m_optionStorage->ReadValue(cfg::SessionUserCountTest);
  if (userCountTest > 0) {
    users = userCountTest;
  }
  if (users == 0) {
    return;  // no user found, or the query failed: delete nothing
  }
  const std::int64_t limit = static_cast<std::int64_t>(maxNumFiles) * users;
  const auto count = static_cast<std::int64_t>(files.size());
  for (std::int64_t i = 0; i < count - limit; ++i) {
    TlmRemoveFile(files[static_cast<std::size_t>(i)]->path);  // a failure still counts
  }
}

}  // namespace telemetry
