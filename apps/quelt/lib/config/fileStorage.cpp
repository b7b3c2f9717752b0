#include "config/fileStorage.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "config/memoryStorage.h"

namespace quelt::config {

namespace {

// Nothing at the path: it, or one of its folders, does not exist.
bool IsMissing(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    return false;
  }
  return errno == ENOENT || errno == ENOTDIR;
}

PlatformString CannotOpenText(const std::filesystem::path& path) {
  auto check = detail::CheckConfigFileOpens(path.string());
  if (check) {
    // It could be opened again by now; the next change reloads it.
    return "The file exists but could not be opened";
  }
  return fmt::format("The file exists but could not be opened: {}", check.error().message());
}

}  // namespace

FileStorage::FileStorage(std::filesystem::path path, FileLoadHandler onWarnings,
                         FileLoadHandler onErrors, std::shared_ptr<task::TaskExecutor> executor,
                         PlatformString name, StorageFlags flags)
    : MutableProxyStorage({}, NameOr(std::move(name), "FileStorage"), flags),
      m_path(std::move(path)),
      m_executor(std::move(executor)) {
  if (onErrors) {
    m_errorsConnection = m_loadErrors.Connect(std::move(onErrors));
  }
  if (onWarnings) {
    m_warningsConnection = m_loadWarnings.Connect(std::move(onWarnings));
  }
}

FileStorage::~FileStorage() {
  // Format storages have closed it already; this covers one that did not.
  CloseWatch();
  m_warningsConnection.Reset();
  m_errorsConnection.Reset();
}

std::filesystem::path FileStorage::GetPath() const {
  std::lock_guard lock(m_mutex);
  return m_path;
}

SignalConnection FileStorage::ConnectLoadWarningsEvent(FileLoadHandler handler) {
  return m_loadWarnings.Connect(std::move(handler));
}

SignalConnection FileStorage::ConnectLoadErrorsEvent(FileLoadHandler handler) {
  return m_loadErrors.Connect(std::move(handler));
}

void FileStorage::CloseWatch() noexcept {
  task::FileWatchTask watch;
  {
    std::lock_guard lock(m_mutex);
    m_watchClosed = true;
    watch = std::move(m_watch);
  }
  // `watch` closes here, outside the lock: it waits for a reload in progress,
  // which takes the lock to read the path.
}

void FileStorage::Reload() noexcept {
  try {
    std::filesystem::path path;
    {
      std::lock_guard lock(m_mutex);
      path = m_path;
      if (m_executor && !m_watchStarted && !m_watchClosed) {
        // The callback does not own the storage: the first reload runs in
        // the constructor, before any owner exists. CloseWatch keeps it from
        // outliving the object.
        m_watch = task::CreateFileWatchTask(
            m_executor, path, [this] { Reload(); }, kWatchRetryDelay);
        m_watchStarted = true;
      }
    }
    std::lock_guard reload(m_reloadMutex);
    ApplyOutcome(path, Load(path));
  } catch (...) {
    // Out of memory while loading or swapping: the last content stays.
  }
}

void FileStorage::ApplyOutcome(const std::filesystem::path& path, FileLoadOutcome outcome) {
  if (outcome) {
    ChangeStorage(CreateMemoryStorage(std::move(outcome->values), {}, StorageFlag::ReadOnly));
    m_loadWarnings.Emit(outcome->warnings);
    return;
  }
  if (!outcome.error().code) {
    m_loadErrors.Emit(outcome.error().messages);
    return;
  }
  if (IsMissing(path)) {
    ChangeStorage(nullptr);
    return;
  }
  m_loadErrors.Emit(FileLoadMessages{FileLoadMessage(CannotOpenText(path))});
}

}  // namespace quelt::config
