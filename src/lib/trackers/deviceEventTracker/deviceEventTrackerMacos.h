// The macOS device event tracker: boots and shutdowns from the login accounting records, kernel
// panics from the native module's panic-report source.
//
// Rules:
//  1. Each start creates (if needed) and checks the cache folder, reads "deviceEvents.json"
//     (see "trackers/deviceEventTracker/deviceEventsCache.h"), arms a one-shot check 5 s later
//     on the executor and subscribes to system-crash records through the native-module monitor.
//  2. The check compares the native boot and shutdown times with the ones last reported: each
//     that differs (by any amount) is raised once, as "Boot" or "Shutdown" with that time, and
//     the file is rewritten when a time changed. A time of 0 never replaces a stored one. The
//     check raises only while the tracker is Started; it runs once per start.
//  3. The cache folder is the one TrackerCacheFolder (cacheFolder.h) settles on at each start:
//     a configured folder that is refused (not absolute, a link, not a directory of the daemon's
//     user, writable by its group or others) is logged and the built-in one serves instead.
//     When no folder can be used (logged at every start and flush) nothing is read or written,
//     the panic source, which keeps its own list in that folder, is not subscribed, and the
//     start fails with Unexpected, as it does when the panic source does not start: the next
//     subscription tries again.
//  4. The file is replaced through a temporary file and a rename. When that fails the old file
//     and the cached times stay, so the next flush tries again.
//  5. Every system-crash record raises "System Crash" then "Unexpected Shutdown" (reason
//     "system crash"), both at the record's time, on the native module's queue. The record's
//     texts are copied (a null text reads as empty).
//  6. `OnStop` releases the tracker's mutex while it unregisters the panic source, waits for a
//     running check (a check not yet due never runs) and disconnects the crash handler
//     (NativeSource, nativeSource.h), so that
//     a check or a handler waiting for the mutex completes. The timer callback and the crash
//     handler hold the tracker weakly.
//  7. Raising holds the tracker's mutex; the native times and the file are touched without it.
//     The four times belong to the start and its check, which never overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Common/PelmoraRecords.h"
#include "base/platformString.h"
#include "task/taskExecutor.h"
#include "trackers/deviceEventTracker/deviceEventTracker.h"
#include "trackers/trackerCommon/cacheFolder.h"
#include "trackers/trackerCommon/nativeSource.h"

namespace telemetry::macos {

class NativeLibMonitor;

// Where the last boot and shutdown times come from, in milliseconds since the epoch; false when
// there is none. The native module's getters, or a test's.
class DeviceTimeSource {
 public:
  virtual ~DeviceTimeSource() = default;
  virtual bool GetBootTime(uint64_t* milliseconds) = 0;
  virtual bool GetShutdownTime(uint64_t* milliseconds) = 0;
};

// getBootTime and getShutdownTime of the native module linked into this program.
std::shared_ptr<DeviceTimeSource> NativeDeviceTimeSource();

class DeviceEventTrackerMacos : public DeviceEventTracker {
 public:
  // Empty `timeSource` and `executor` mean the native module's getters and the daemon's shared
  // executor.
  static std::shared_ptr<DeviceEventTracker> Make(
      const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> storage,
      std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<SystemInfo> systemInfo,
      std::shared_ptr<NativeLibMonitor> nativeLibMonitor,
      std::shared_ptr<DeviceTimeSource> timeSource = nullptr,
      std::shared_ptr<quelt::task::TimerTaskExecutor> executor = nullptr);

  DeviceEventTrackerMacos(const quelt::PlatformString& name,
                          std::shared_ptr<quelt::config::Storage> storage,
                          std::shared_ptr<quelt::log::LoggerGroup> loggers,
                          std::shared_ptr<SystemInfo> systemInfo,
                          std::shared_ptr<NativeLibMonitor> nativeLibMonitor,
                          std::shared_ptr<DeviceTimeSource> timeSource = nullptr,
                          std::shared_ptr<quelt::task::TimerTaskExecutor> executor = nullptr);
  ~DeviceEventTrackerMacos() override;

  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

  // Success, or Unexpected when the folder is missing and cannot be made, or is refused.
  virtual TlmStatus CreateCachePath();
  virtual void LoadCache();
  virtual void FlushCacheToDisk();

  void BootEventCheck();
  void ShutdownEventCheck();
  void HandleSystemCrashEventCallback(system_crash_event_t* record);
  void RaiseSystemCrashEvent(system_crash_event_t* record);
  void RaiseUnexpectedRebootEvent(system_crash_event_t* record);

  const quelt::PlatformString& GetCachePath() const { return m_cachePath; }

 private:
  // The checked cache folder, created when missing; nothing (logged) when refused.
  std::optional<CacheFolder> PrepareCacheFolder();
  void DelayedCheck();
  // One of the two checks: `boot` selects the boot inputs and texts.
  void EventCheck(bool boot);

  const std::shared_ptr<NativeLibMonitor> m_nativeLibMonitor;
  const std::shared_ptr<DeviceTimeSource> m_timeSource;
  const std::shared_ptr<quelt::task::TimerTaskExecutor> m_executor;
  quelt::PlatformString m_cachePath;
  quelt::PlatformString m_configuredCachePath;
  quelt::task::TimerTask m_timer;
  uint64_t m_cachedBootTime = 0;
  uint64_t m_cachedShutdownTime = 0;
  uint64_t m_bootTime = 0;
  uint64_t m_shutdownTime = 0;
  int32_t m_systemCrashSamplingInterval = 0;
  NativeSource m_systemCrashSource;
};

}  // namespace telemetry::macos
