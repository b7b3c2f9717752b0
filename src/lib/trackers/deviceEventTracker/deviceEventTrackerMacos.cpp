/*
 * Raises the four device events on macOS from two sources: a delayed check of the system's boot
 * and shutdown times, and crash records delivered by the native-module monitor. Each start settles
 * the cache folder, loads the times reported earlier, arms the check and then subscribes to crash
 * records. The check compares the current times with the loaded ones, raises an event for a
 * difference and writes the new times back, so a restart of the tracker does not report the same
 * boot twice. The tracker state is read, and events are raised, under m_mutex.
 */
#include "trackers/deviceEventTracker/deviceEventTrackerMacos.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "Common/Pelmora.h"
#include "base/weakMethod.h"
#include "macos/nativeLibMonitor/nativeLibMonitor.h"
#include "tlmTask/tlmTask.h"
#include "trackers/deviceEventTracker/deviceEventTrackerData.h"
#include "trackers/deviceEventTracker/deviceEventsCache.h"
#include "trackers/trackerCommon/nativeRecords.h"
#include "trackers/trackerCommon/nativeSource.h"

namespace telemetry::macos {

namespace {

// EventCheck raises nothing unless the tracker is Started, and the timer is armed while OnStart is
// still running, so the first check must not come at once.
constexpr auto kCheckDelay = std::chrono::seconds(5);
// A valid file is well under 100 bytes.
constexpr size_t kCacheFileLimit = 64 * 1024;

// Adapts the two native functions to the interface the checks use. The time is returned in
// milliseconds through the pointer; false means it could not be determined, and EventCheck then
// ignores the number.
class NativeTimes final : public DeviceTimeSource {
 public:
  bool GetBootTime(uint64_t* milliseconds) override { return getBootTime(milliseconds); }
  bool GetShutdownTime(uint64_t* milliseconds) override { return getShutdownTime(milliseconds); }
};

}  // namespace

// The default source, used by the constructor when the caller passes none.
std::shared_ptr<DeviceTimeSource> NativeDeviceTimeSource() {
  return std::make_shared<NativeTimes>();
}

// Returns an object already owned by a shared_ptr. Its callbacks are bound later, in OnStart, and
// not during construction.
std::shared_ptr<DeviceEventTracker> DeviceEventTrackerMacos::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> storage,
    std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<SystemInfo> systemInfo,
    std::shared_ptr<NativeLibMonitor> nativeLibMonitor,
    std::shared_ptr<DeviceTimeSource> timeSource,
    std::shared_ptr<quelt::task::TimerTaskExecutor> executor) {
  return std::make_shared<DeviceEventTrackerMacos>(
      name, std::move(storage), std::move(loggers), std::move(systemInfo),
      std::move(nativeLibMonitor), std::move(timeSource), std::move(executor));
}

// A null time source or executor is replaced by the native times or the shared task executor, so
// the rest of the class uses both without a check. The monitor has no such fallback. m_cachePath
// begins as the default folder and is replaced once a start has settled the configured one.
DeviceEventTrackerMacos::DeviceEventTrackerMacos(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> storage,
    std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<SystemInfo> systemInfo,
    std::shared_ptr<NativeLibMonitor> nativeLibMonitor,
    std::shared_ptr<DeviceTimeSource> timeSource,
    std::shared_ptr<quelt::task::TimerTaskExecutor> executor)
    : DeviceEventTracker(name, storage, std::move(loggers), std::move(systemInfo)),
      m_nativeLibMonitor(std::move(nativeLibMonitor)),
      m_timeSource(timeSource ? std::move(timeSource) : NativeDeviceTimeSource()),
      m_executor(executor ? std::move(executor) : TlmTask::GetExecutor()),
      m_cachePath(DefaultTrackerCachePath()) {
  // `storage` is needed here again, which is why the base class gets a copy of the pointer above
  // while the other arguments are moved.
  m_optionStorage = quelt::config::CreateOptionStorage(storage, "DeviceEventTrackerMacos", 0);
  m_optionStorage->Define(deviceEventTrackerConfig::SystemCrashSamplingInterval);
  m_optionStorage->Define(deviceEventTrackerConfig::CachePath);
  // Settled at each start (rule 3); empty means the built-in folder.
  m_configuredCachePath = m_optionStorage->ReadValue(deviceEventTrackerConfig::CachePath);
  // Read at construction and passed on with each subscription, where it is converted to an
  // unsigned 32-bit number.
  m_systemCrashSamplingInterval =
      m_optionStorage->ReadValue(deviceEventTrackerConfig::SystemCrashSamplingInterval);
}

// Releases the crash source and the timer in the body, while the other members still exist. Member
// destruction would do this in reverse order of declaration, possibly after something a callback
// uses is gone.
DeviceEventTrackerMacos::~DeviceEventTrackerMacos() {
  m_systemCrashSource.Reset();
  m_timer = quelt::task::TimerTask();
}

// Nothing to prepare: folder, cache, timer and subscription are set up by OnStart, anew for each
// start.
TlmStatus DeviceEventTrackerMacos::OnInit() {
  return TlmStatus::Success;
}

// Succeeds only if the crash source is registered. An unusable folder does not end the method
// early: the cache is still tried and the timer still armed, and only the subscription is left
// out.
TlmStatus DeviceEventTrackerMacos::OnStart() {
  QUELT_LOG_TRACE(m_logger, "Enter OnStart()");
  // Without a result, m_cachePath keeps its last value, either the default or the folder of an
  // earlier start, and the log lines below name that one.
  const std::optional<std::string> settled = TrackerCacheFolder(m_configuredCachePath, m_logger);
  if (settled) {
    m_cachePath = *settled;
  }
  // The folder is created only when it was settled; otherwise the right-hand side is not evaluated
  // and nothing is made on disk.
  const bool folderUsable = settled && CreateCachePath() == TlmStatus::Success;
  // Must come before the timer is armed. The check compares against the loaded times, and without
  // them it would raise a boot that an earlier run has already reported.
  LoadCache();

  m_timer = quelt::task::TimerTask(m_executor->CreateTimerTaskContext(
      quelt::WeakMethod(this, &DeviceEventTrackerMacos::DelayedCheck)));
  // The timer takes nanoseconds, so five seconds become 5,000,000,000.
  m_timer.Start(std::chrono::nanoseconds(kCheckDelay).count(), 0);

  TlmStatus status = TlmStatus::Unexpected;
  if (folderUsable) {
    // The lambda does the actual subscribing, in the folder it is handed. Its status becomes the
    // outcome of the start if the source is registered through it.
    status = m_systemCrashSource.Register(m_cachePath, [this](const std::string& folder) {
      return m_nativeLibMonitor->SubscribeSystemCrashEvent(
          quelt::WeakMethod(this, &DeviceEventTrackerMacos::HandleSystemCrashEventCallback), folder,
          static_cast<uint32_t>(m_systemCrashSamplingInterval));
    });
  } else {
    // The panic source would keep its list of processed reports in that folder.
    QUELT_LOG_ERROR(m_logger,
                    "Could not subscribe to system crash events. Unusable cache directory: {}.",
                    m_cachePath);
  }
  QUELT_LOG_TRACE(m_logger, "Exit OnStart()");
  // A panic source that is not registered fails the start (logged above or by the
  // native-module monitor): the next subscription tries again.
  return status;
}

// EventCheck and the crash handlers take m_mutex themselves, so waiting for one of them while
// holding it would never end. The caller's lock is therefore handed to Stop together with the
// teardown.
void DeviceEventTrackerMacos::OnStop(Lock& lock) {
  QUELT_LOG_TRACE(m_logger, "Enter OnStop()");
  // A running check or crash handler may be waiting for the mutex in order to raise.
  m_systemCrashSource.Stop(lock, [this] {
    // New crash records are cut off first. The timer is synchronised before it is replaced, so its
    // task is not dropped while a check may still be running.
    m_nativeLibMonitor->UnsubscribeSystemCrashEvent();
    m_timer.Sync();
    m_timer = quelt::task::TimerTask();
  });
  QUELT_LOG_TRACE(m_logger, "Exit OnStop()");
}

// Opens the folder, creating it if needed, and turns each kind of failure into its own log line.
// Callers see only a folder or nothing. It runs at the start and again at each flush, so a folder
// that was removed or changed in between is noticed before writing.
std::optional<CacheFolder> DeviceEventTrackerMacos::PrepareCacheFolder() {
  QUELT_LOG_INFO(m_logger, "Creating cache directory: {}.", m_cachePath);
  auto folder = CacheFolder::Open(m_cachePath, /*create=*/true);
  if (folder) {
    // `*folder` is not a plain local variable, so a return would not move it by itself.
    return std::move(*folder);
  }
  const CacheFolderFailure& failure = folder.error();
  // There is no default case, which lets the compiler warn when a new error is added to the enum.
  // The system error number is logged only where a system call is the cause; the refusals in the
  // last group explain themselves through Describe.
  switch (failure.error) {
    case CacheFolderError::Empty:
      QUELT_LOG_ERROR(m_logger, "Could not create cache directory. Path not specified.");
      break;
    case CacheFolderError::Unreadable:
    case CacheFolderError::Missing:
      QUELT_LOG_ERROR(m_logger,
                      "Could not create cache directory. Error checking directory: {}, error "
                      "code: {}.",
                      m_cachePath, failure.errorNumber);
      break;
    case CacheFolderError::CreateFailed:
      QUELT_LOG_ERROR(m_logger,
                      "Could not create cache directory. Error creating directory: {}, error "
                      "code: {}.",
                      m_cachePath, failure.errorNumber);
      break;
    case CacheFolderError::NotADirectory:
      QUELT_LOG_ERROR(m_logger,
                      "Could not create cache directory. Pre-existing file at specified path: {}.",
                      m_cachePath);
      break;
    case CacheFolderError::NotAbsolute:
    case CacheFolderError::SymbolicLink:
    case CacheFolderError::ForeignOwner:
    case CacheFolderError::WritableByOthers:
      QUELT_LOG_ERROR(m_logger, "Could not create cache directory. Refusing {}: it {}.",
                      m_cachePath, failure.Describe());
      break;
  }
  return std::nullopt;
}

// Keeps only the yes or no. The opened folder object is dropped at once, and LoadCache opens the
// folder again for itself.
TlmStatus DeviceEventTrackerMacos::CreateCachePath() {
  return PrepareCacheFolder() ? TlmStatus::Success : TlmStatus::Unexpected;
}

// Fills the reported and the cached times from the file. Each early return leaves them as they
// were, and the start goes on: a lost cache costs at most a repeated event. A missing file is
// logged as information, since a first run has none, while a refused or damaged one is an error.
void DeviceEventTrackerMacos::LoadCache() {
  if (m_cachePath.empty()) {
    QUELT_LOG_ERROR(m_logger, "Could not load cache directory. Path not specified.");
    return;
  }
  // Does not create the folder: one that does not exist cannot hold a cache, and creating it is
  // the task of PrepareCacheFolder.
  auto folder = CacheFolder::Open(m_cachePath, /*create=*/false);
  if (!folder) {
    // A refusal means the folder exists but breaks one of the rules for it, so its reason is
    // logged. Other failures are treated like a missing file.
    if (folder.error().IsRefusal()) {
      QUELT_LOG_ERROR(m_logger, "Could not load device events cache. Refusing {}: it {}.",
                      m_cachePath, folder.error().Describe());
    } else {
      QUELT_LOG_INFO(m_logger, "Could not load device events cache. Failed to open file: {}.",
                     m_cachePath + "/" + kDeviceEventsCacheFile);
    }
    return;
  }
  const std::string path = folder->FilePath(kDeviceEventsCacheFile);
  // The limit keeps an oversized file from being read into memory; it is 65536 bytes.
  auto text = folder->ReadFile(kDeviceEventsCacheFile, kCacheFileLimit);
  if (!text) {
    if (text.error().missing) {
      QUELT_LOG_INFO(m_logger, "Could not load device events cache. Failed to open file: {}.",
                     path);
    } else {
      QUELT_LOG_ERROR(m_logger, "Could not load device events cache. Refusing file: {}: {}.",
                      path, text.error().why);
    }
    return;
  }
  const std::optional<DeviceEventsCache> cache = ParseDeviceEventsCache(*text);
  if (!cache) {
    QUELT_LOG_ERROR(m_logger, "Could not load device events cache. Json parse failed: {}.", path);
    return;
  }
  // Both members get the same number. With 1000 in the file, a system boot time of 1000 counts as
  // already reported and the flush finds nothing to write; with 3000 the event is raised and the
  // file updated.
  if (cache->bootTime) {
    m_cachedBootTime = m_bootTime = *cache->bootTime;
  } else {
    QUELT_LOG_ERROR(m_logger, "Could not load device events cache. Invalid value for: {}.",
                    JSON_KEY_BOOT_TIME);
  }
  // Judged apart from the boot time, so one invalid entry does not discard the other.
  if (cache->shutdownTime) {
    m_cachedShutdownTime = m_shutdownTime = *cache->shutdownTime;
  } else {
    QUELT_LOG_ERROR(m_logger, "Could not load device events cache. Invalid value for: {}.",
                    JSON_KEY_SHUTDOWN_TIME);
  }
}

// Writes the times only if one of them is known and differs from what the file holds. The folder
// is prepared first, so it is created or checked even when there is nothing to write. Zero stands
// for an unknown time and is not taken for a change.
void DeviceEventTrackerMacos::FlushCacheToDisk() {
  std::optional<CacheFolder> folder = PrepareCacheFolder();
  if (!folder) {
    return;
  }
  const bool changed = (m_bootTime != 0 && m_bootTime != m_cachedBootTime) ||
                       (m_shutdownTime != 0 && m_shutdownTime != m_cachedShutdownTime);
  if (!changed) {
    QUELT_LOG_INFO(m_logger, "No change in boot({}) & shutdown({}) times. Ignoring cache update.",
                   m_cachedBootTime, m_cachedShutdownTime);
    return;
  }
  // The file is replaced as a whole, so an unknown time is filled from the cached one. With 1000
  // and 2000 cached, a new boot time of 3000 and a shutdown time of 0, it writes 3000 and 2000.
  const uint64_t bootTime = m_bootTime != 0 ? m_bootTime : m_cachedBootTime;
  const uint64_t shutdownTime = m_shutdownTime != 0 ? m_shutdownTime : m_cachedShutdownTime;
  const std::string path = folder->FilePath(kDeviceEventsCacheFile);
  std::string why;
  // Mode 0644 lets the owner write and others only read.
  if (!folder->ReplaceFile(kDeviceEventsCacheFile,
                           FormatDeviceEventsCache(bootTime, shutdownTime), 0644, why)) {
    // The old file and the cached times stay, so the next flush writes again.
    QUELT_LOG_ERROR(m_logger,
                    "Could not save device events cache to disk. Failed to write file: {}, "
                    "error: {}.",
                    path, why);
    return;
  }
  // Set only after the write succeeded, since these members stand for what is on disk.
  m_cachedBootTime = bootTime;
  m_cachedShutdownTime = shutdownTime;
  QUELT_LOG_INFO(m_logger,
                 "Saved device events cache to file: {}. Device Boot time: {}, Device Shutdown "
                 "time: {}.",
                 path, bootTime, shutdownTime);
}

// The timer's callback. The flush comes last because the checks update the times it saves. If the
// process ends in between, the next start finds the old times and raises the events again instead
// of losing them.
void DeviceEventTrackerMacos::DelayedCheck() {
  BootEventCheck();
  ShutdownEventCheck();
  FlushCacheToDisk();
}

void DeviceEventTrackerMacos::BootEventCheck() {
  EventCheck(true);
}

void DeviceEventTrackerMacos::ShutdownEventCheck() {
  EventCheck(false);
}

// Does one check for either event; `boot` picks the time source call, the member, the data class
// and the log texts. An event is raised only if the tracker is started, the time is known and it
// differs from the one last reported.
void DeviceEventTrackerMacos::EventCheck(bool boot) {
  QUELT_LOG_TRACE(m_logger, boot ? "Enter BootEventCheck()" : "Enter ShutdownEventCheck()");
  const char* exitText = boot ? "Exit BootEventCheck()" : "Exit ShutdownEventCheck()";
  {
    // The lock covers only the look at the state. It is released before the system is asked for
    // the time, so a slow answer does not hold up others waiting for the mutex.
    Lock lock(m_mutex);
    if (m_state != TrackerState::Started) {
      if (boot) {
        QUELT_LOG_ERROR(m_logger, "Could not raise Boot Event. Invalid tracker state {}.", m_state);
      } else {
        QUELT_LOG_ERROR(m_logger, "Could not raise Shutdown Event. Invalid tracker state: {}.",
                        m_state);
      }
      QUELT_LOG_TRACE(m_logger, exitText);
      return;
    }
  }
  uint64_t time = 0;
  // An unknown time leaves the reported one untouched, so a later check can still raise the event.
  const bool known = boot ? m_timeSource->GetBootTime(&time) : m_timeSource->GetShutdownTime(&time);
  if (!known) {
    QUELT_LOG_ERROR(m_logger,
                    boot ? "Could not raise Boot Event. Unable to determine system boot time."
                         : "Could not raise Shutdown Event. Unable to determine system shutdown "
                           "time.");
    QUELT_LOG_TRACE(m_logger, exitText);
    return;
  }
  // A reference, so the comparison here and the update at the end work on the same member.
  uint64_t& reported = boot ? m_bootTime : m_shutdownTime;
  // Any difference counts as a new event, also an earlier time: with 5000 reported, 4000 is raised
  // as well.
  if (time == reported) {
    QUELT_LOG_INFO(m_logger, boot ? "Ignoring redundant Device Boot Event."
                                  : "Ignoring redundant Device Shutdown Event.");
    return;
  }
  std::shared_ptr<const EventData> data;
  // The event carries the time of the boot or shutdown itself, not that of this check. It is built
  // before m_mutex is taken, because its constructor reads the system values under the system
  // information's own lock.
  if (boot) {
    data = MakeEventData<BootData>(TimePointFromMilliseconds(time), EventStatus::Complete,
                                   m_systemInfo);
    QUELT_LOG_INFO(m_logger, "Raising Device Boot Event.");
  } else {
    data = MakeEventData<ShutDownData>(TimePointFromMilliseconds(time), EventStatus::Complete,
                                       m_systemInfo);
    QUELT_LOG_INFO(m_logger, "Raising Device Shutdown Event.");
  }
  {
    Lock lock(m_mutex);
    RaiseEvent(data);
  }
  // Updated only after raising, so the flush saves a time whose event has gone out.
  reported = time;
  QUELT_LOG_TRACE(m_logger, exitText);
}

// One record gives two events with the same time, first the crash and then the unexpected shutdown
// it caused. A null record gives none. The record is not freed here.
void DeviceEventTrackerMacos::HandleSystemCrashEventCallback(system_crash_event_t* record) {
  QUELT_LOG_TRACE(m_logger, "Enter HandleSystemCrashEventCallback()");
  if (record != nullptr) {
    RaiseSystemCrashEvent(record);
    RaiseUnexpectedRebootEvent(record);
  }
  QUELT_LOG_TRACE(m_logger, "Exit HandleSystemCrashEventCallback()");
}

// The nine texts after the system information share one type, so a swapped pair would still
// compile and fill the wrong rows. In order they are error, parameters, crash path, process,
// module, version, error code, crash address and stack trace; the record supplies four of them and
// the others stay absent.
void DeviceEventTrackerMacos::RaiseSystemCrashEvent(system_crash_event_t* record) {
  QUELT_LOG_TRACE(m_logger, "Enter RaiseSystemCrashEvent()");
  std::shared_ptr<const EventData> data = MakeEventData<SysCrashData>(
      TimePointFromMilliseconds(record->timestamp), EventStatus::Complete, m_systemInfo,
      std::nullopt, std::nullopt, RecordText(record->crashPath), RecordText(record->process),
      std::nullopt, RecordText(record->version), std::nullopt, std::nullopt,
      RecordText(record->stackTrace));
  QUELT_LOG_INFO(m_logger, "Raising System Crash Event.");
  {
    // Taken only for raising; the data, with its copies of the record's texts, is finished by
    // then.
    Lock lock(m_mutex);
    RaiseEvent(data);
  }
  QUELT_LOG_TRACE(m_logger, "Exit RaiseSystemCrashEvent()");
}

// Takes only the time from the record. The reason is a fixed text, and error, dump type and
// parameters stay absent, so their rows have no value.
void DeviceEventTrackerMacos::RaiseUnexpectedRebootEvent(system_crash_event_t* record) {
  QUELT_LOG_TRACE(m_logger, "Enter RaiseUnexpectedRebootEvent()");
  std::shared_ptr<const EventData> data = MakeEventData<UnexpectedRebootData>(
      TimePointFromMilliseconds(record->timestamp), EventStatus::Complete, m_systemInfo,
      std::nullopt, quelt::PlatformString("system crash"), std::nullopt, std::nullopt);
  QUELT_LOG_INFO(m_logger, "Raising unexpected shutdown Event.");
  {
    Lock lock(m_mutex);
    RaiseEvent(data);
  }
  QUELT_LOG_TRACE(m_logger, "Exit RaiseUnexpectedRebootEvent()");
}

}  // namespace telemetry::macos
