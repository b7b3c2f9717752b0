#include "fileResource/fileResource.h"

#include <utility>
#include <vector>

namespace telemetry {

namespace {

int64_t MonotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FileResourceObject::FileResourceObject(quelt::PlatformString path) : m_path(std::move(path)) {
  UpdateLastAccessTime();
}

void FileResourceObject::UpdateLastAccessTime() {
  m_lastAccessTime.store(MonotonicNow(), std::memory_order_relaxed);
}

FileResource::FileResource(const std::shared_ptr<quelt::config::Storage>& settings,
                           const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup)
    : m_log(kLoggerName, loggerGroup) {
  auto options = quelt::config::CreateOptionStorage(settings, "FileResourceOptions");
  options->Define(fileResourceConfig::CacheMaxAgeMs);
  options->Define(fileResourceConfig::CacheCleanupIntervalSec);
  // The declared lower bounds keep a pass from repeating without a pause under the lock.
  m_cacheMaxAgeMs = options->ReadValue(fileResourceConfig::CacheMaxAgeMs);
  m_cleanupIntervalSec = options->ReadValue(fileResourceConfig::CacheCleanupIntervalSec);
  QUELT_LOG_INFO(m_log.Get(), "FileResourceCacheMaxAgeMs in FileResource: {}(ms)", m_cacheMaxAgeMs);
  QUELT_LOG_INFO(m_log.Get(), "FileResourceCacheCleanupIntervalSec in FileResource: {}(s)",
                 m_cleanupIntervalSec);
  m_cleanupThread = std::thread([this] { CleanUpCacheItems(); });
}

FileResource::~FileResource() {
  if (!m_stop.exchange(true)) {
    {
      std::lock_guard lock(m_pauseMutex);
      m_pauseCondition.notify_all();
    }
    if (m_cleanupThread.joinable()) {
      m_cleanupThread.join();
      QUELT_LOG_DEBUG(m_log.Get(), "Purge thread: {} has joined", m_cleanupThreadId.load());
    }
  }
}

std::shared_ptr<FileResourceObject> FileResource::CreateFileReousrceObjectIfNeeded(
    const quelt::PlatformString& path, void* context) {
  const quelt::PlatformString key = GenerateKeyOfCache(path, context);
  if (key.empty()) {
    return nullptr;
  }
  std::shared_ptr<FileResourceObject> found;
  {
    std::shared_lock lock(m_cacheMutex);
    if (auto entry = m_cache.find(key); entry != m_cache.end()) {
      found = entry->second;
    }
  }
  // Judged, and made when it must be, with no lock held: making an object reads files that
  // anyone may have put in a bundle, and every other lookup, creation and clean-up pass goes on
  // meanwhile.
  std::shared_ptr<FileResourceObject> object = found;
  if (TryGetValidFileResourceObject(path, context, object)) {
    object->UpdateLastAccessTime();
    return object;
  }
  if (!object) {
    return nullptr;
  }
  std::shared_ptr<FileResourceObject> made = object;  // a losing copy dies outside the lock
  std::unique_lock lock(m_cacheMutex);
  auto [entry, inserted] = m_cache.try_emplace(key, object);
  if (!inserted) {
    if (entry->second == found) {
      entry->second = object;  // still the object that was judged not valid
    } else {
      // Another creation for this key stored its object first: every caller shares that one.
      object = entry->second;
      object->UpdateLastAccessTime();
    }
  }
  return object;
}

std::shared_ptr<FileResourceObject> FileResource::GetFileResourceObjectAndUpdateTime(
    const quelt::PlatformString& path, void* context) {
  const quelt::PlatformString key = GenerateKeyOfCache(path, context);
  if (key.empty()) {
    return nullptr;
  }
  std::shared_lock lock(m_cacheMutex);
  auto found = m_cache.find(key);
  if (found == m_cache.end()) {
    return nullptr;
  }
  found->second->UpdateLastAccessTime();
  return found->second;
}

void FileResource::RemoveExpiredItems() {
  const int64_t oldest = MonotonicNow() - m_cacheMaxAgeMs * 1'000'000;
  // Objects are destroyed after the lock is released.
  std::vector<std::shared_ptr<FileResourceObject>> removed;
  std::unique_lock lock(m_cacheMutex);
  for (auto it = m_cache.begin(); it != m_cache.end();) {
    if (it->second->GetLastAccessTime() <= oldest && it->second.use_count() == 1) {
      removed.push_back(std::move(it->second));
      it = m_cache.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
}

void FileResource::PauseCleanUp(std::chrono::milliseconds duration) {
  std::unique_lock lock(m_pauseMutex);
  if (m_stop.load() || duration < std::chrono::milliseconds(1)) {
    return;
  }
  m_pauseCondition.wait_for(lock, duration, [this] { return m_stop.load(); });
}

void FileResource::CleanUpCacheItems() {
  m_cleanupThreadId.store(quelt::log::PlatformGetCurrentThreadId());
  QUELT_LOG_INFO(m_log.Get(),
                 "File Resource background thread is running with pause period: '{}' seconds.",
                 m_cleanupIntervalSec);
  while (!m_stop.load()) {
    RemoveExpiredItems();
    PauseCleanUp(std::chrono::seconds(m_cleanupIntervalSec));
  }
  QUELT_LOG_INFO(m_log.Get(), "File Resource background thread is stopping.");
}

}  // namespace telemetry
