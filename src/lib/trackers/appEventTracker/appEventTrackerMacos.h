// The macOS application event tracker: the native module's change, crash, hang and
// unresponsive sources, through the native-module monitor, turned into the tracker's events.
//
// Rules:
//  1. Each start reads the options anew and subscribes the four sources (change, crash, hang,
//     unresponsive) with the cache folder and their intervals; each stop unregisters them and
//     resets the four connections, releasing the tracker's mutex meanwhile (resetting waits
//     for a running handler, which may be waiting for that mutex in RaiseAppEvent).
//  2. The intervals are whole seconds of at least 1 (a smaller value reads as 1).
//  3. The cache folder is where the daemon, as root, keeps the sources' caches: the one that
//     TrackerCacheFolder (cacheFolder.h) settles on, the configured folder or, when that is
//     refused or cannot be made (logged), the built-in one. A start with no usable folder, or
//     whose four sources do not all start (logged), fails with Unexpected and takes back what
//     it registered, so that the next subscription tries again.
//  4. Handlers run on the sources' queues, possibly at the same time; each builds its own data
//     object from the record, which lives only during the call. Texts of the crash and change
//     records are read within their arrays (up to the first zero byte or the array's end).
//     A report time in milliseconds that does not fit the event's microsecond clock counts
//     as 0 (not given).
//  5. Handlers hold the tracker weakly: one that outlives the tracker does nothing.
#pragma once

#include <memory>

#include "Common/PelmoraRecords.h"
#include "base/signal.h"
#include "macos/nativeLibMonitor/nativeLibMonitor.h"
#include "trackers/appEventTracker/appEventTracker.h"
#include "trackers/trackerCommon/cacheFolder.h"

namespace telemetry {

namespace appEventTrackerConfig {
inline constexpr quelt::config::options::DeclareOption<const char*> CachePath{
    "AppEventTracker/CachePath", kTrackerCachePath};
inline constexpr quelt::config::options::DeclareOption<int> AppChangeSampleInterval{
    "AppEventTracker/AppChangeSampleInterval", 300, 1, 86400};
inline constexpr quelt::config::options::DeclareOption<int> AppCrashSampleInterval{
    "AppEventTracker/AppCrashSampleInterval", 400, 1, 86400};
inline constexpr quelt::config::options::DeclareOption<int> AppHangSampleInterval{
    "AppEventTracker/AppHangSampleInterval", 420, 1, 86400};
inline constexpr quelt::config::options::DeclareOption<int> AppUnresponsiveSampleInterval{
    "AppEventTracker/AppUnresponsiveSampleInterval", 5, 1, 3600};
}  // namespace appEventTrackerConfig

namespace macos {

class AppEventTrackerMacos : public AppEventTracker {
 public:
  AppEventTrackerMacos(const quelt::PlatformString& name,
                       const std::shared_ptr<quelt::config::Storage>& settings,
                       std::shared_ptr<quelt::log::LoggerGroup> loggers,
                       std::shared_ptr<ProcessMonitor> processMonitor,
                       std::shared_ptr<SystemInfo> systemInfo,
                       std::shared_ptr<TransactionController> transactionController,
                       std::shared_ptr<NativeLibMonitor> nativeLibMonitor);
  ~AppEventTrackerMacos() override;

  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

  void HandleAppChangeEventCallback(const app_change_event_t* record);
  void HandleAppCrashEventCallback(const app_crash_event_t* record);
  void HandleAppHangEventCallback(const app_hang_event_t* record);
  void HandleAppUnresponsiveEventCallback(const app_unresponsive_event_t* record);


 private:
  const std::shared_ptr<NativeLibMonitor> m_nativeLibMonitor;
  quelt::SignalConnection m_changeConnection;
  quelt::SignalConnection m_crashConnection;
  quelt::SignalConnection m_hangConnection;
  quelt::SignalConnection m_unresponsiveConnection;
};

}  // namespace macos
}  // namespace telemetry
