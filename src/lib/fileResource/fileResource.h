// A cache of per-file metadata objects, keyed so that every executable of one application
// bundle shares one object while the bundle stays unchanged.
//
// Contract:
//  1. CreateFileReousrceObjectIfNeeded gives the cached object for the path's key, or makes
//     one (TryGetValidFileResourceObject) and caches it; GetFileResourceObjectAndUpdateTime
//     only looks up. Both stamp the object's last access and give null for an empty key.
//  2. A background thread, from construction to destruction, removes every object whose last
//     access lies "FileResource/CacheMaxAgeMs" or more in the past and that nothing but the
//     cache holds (a process record or an event that refers to it keeps it), then pauses
//     "FileResource/CacheCleanupIntervalSec". Its first pass runs at once. The interval is at
//     least 1 s and the age at least 0 (values below are taken as those bounds), so the thread
//     never spins holding the cache lock.
//  3. Destruction ends a pause at once and joins the thread.
//  4. Any thread may call the operations. Creation looks up under the shared cache lock, then
//     releases it to judge a found object and make a new one (which reads the bundle's files),
//     and takes it exclusively only to store what it made: no lookup, creation of another key
//     or clean-up ever waits for a file to be read. When two creations for one key race, the
//     first to store wins and both return its object. Clean-up takes the lock exclusively,
//     lookups shared; the last access time is atomic because lookups write it under the shared
//     lock.
//  5. The context argument is passed through to the derived class untouched.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/groupMember.h"
#include "log/loggerGroup.h"

namespace telemetry {

namespace fileResourceConfig {
inline constexpr quelt::config::options::DeclareOption<int> CacheMaxAgeMs{
    "FileResource/CacheMaxAgeMs", 3600000, 0};
inline constexpr quelt::config::options::DeclareOption<int> CacheCleanupIntervalSec{
    "FileResource/CacheCleanupIntervalSec", 300, 1};
}  // namespace fileResourceConfig

// The metadata an event takes from a file resource.
struct FileResourceData {
  quelt::PlatformString applicationName;
  quelt::PlatformString legalNotice;
  quelt::PlatformString version;
  quelt::PlatformString reserved1;  // empty here
  quelt::PlatformString reserved2;  // empty here
};

class FileResourceObject {
 public:
  explicit FileResourceObject(quelt::PlatformString path);
  virtual ~FileResourceObject() = default;
  FileResourceObject(const FileResourceObject&) = delete;
  FileResourceObject& operator=(const FileResourceObject&) = delete;

  virtual FileResourceData GetFileResoureDataForEvent() = 0;

  quelt::PlatformString GetPath() const { return m_path; }
  quelt::PlatformString GetApplicationName() const { return m_applicationName; }
  // Monotonic clock, nanoseconds.
  int64_t GetLastAccessTime() const { return m_lastAccessTime.load(std::memory_order_relaxed); }
  void UpdateLastAccessTime();

 protected:
  const quelt::PlatformString m_path;
  quelt::PlatformString m_applicationName;
  quelt::PlatformString m_legalNotice;
  quelt::PlatformString m_version;

 private:
  std::atomic<int64_t> m_lastAccessTime{0};
};

class FileResource {
 public:
  static constexpr const char* kLoggerName = "telemetry::fileResource";

  FileResource(const std::shared_ptr<quelt::config::Storage>& settings,
               const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);
  virtual ~FileResource();
  FileResource(const FileResource&) = delete;
  FileResource& operator=(const FileResource&) = delete;

  std::shared_ptr<FileResourceObject> CreateFileReousrceObjectIfNeeded(
      const quelt::PlatformString& path, void* context);
  std::shared_ptr<FileResourceObject> GetFileResourceObjectAndUpdateTime(
      const quelt::PlatformString& path, void* context);

  // Waits `duration`, or less when the cache is being destroyed.
  void PauseCleanUp(std::chrono::milliseconds duration);
  // The clean-up thread's body.
  void CleanUpCacheItems();

 protected:
  virtual quelt::PlatformString GenerateKeyOfCache(const quelt::PlatformString& path,
                                                   void* context) = 0;
  // True when `object` (found in the cache) may be handed out; otherwise puts a new object
  // for `path` into `object` and returns false. Called with no lock held, perhaps for one key
  // on several threads at once.
  virtual bool TryGetValidFileResourceObject(const quelt::PlatformString& path, void* context,
                                             std::shared_ptr<FileResourceObject>& object) = 0;

  // One clean-up pass.
  void RemoveExpiredItems();

  const std::shared_ptr<quelt::log::Logger>& Log() const { return m_log.Get(); }

 private:
  quelt::log::GroupMember m_log;
  std::unordered_map<quelt::PlatformString, std::shared_ptr<FileResourceObject>> m_cache;
  std::shared_mutex m_cacheMutex;
  std::mutex m_pauseMutex;
  std::condition_variable m_pauseCondition;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_cleanupThreadId{0};
  int64_t m_cacheMaxAgeMs = 0;
  int64_t m_cleanupIntervalSec = 1;
  std::thread m_cleanupThread;  // last: it starts once everything above is set
};

}  // namespace telemetry
