// The macOS application event tracker: the native module's change, crash, hang and
// unresponsive sources, through the native-module monitor, turned into the tracker's events.
//
// Rules:
//  1. Each start reads the options anew and subscribes the four sources (change, crash, hang,
//     unresponsive) with the cache folder and their intervals; each stop unregisters them and
//     resets the four connections, releasing the tracker's mutex meanwhile (resetting waits
//     for a running handler, which may be waiting for that mutex in RaiseAppEvent).
//  2. The intervals are whole seconds of at least 1 (a smaller value reads as 1).
//  3. The cache folder is where the daemon, as root, keeps the sources' caches: a configured
//     folder is used only when it is an absolute path without a ".." component; otherwise,
//     and when it cannot be made, the built-in folder is used and the reason logged. The
//     folder is made (with its missing parents) and given mode 0700; a symbolic link or a file
//     in its place is refused.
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

namespace telemetry {

namespace appEventTrackerConfig {
inline constexpr const char* kDefaultCachePath = "/var/quillane/kv7orsk/cache/trackers";
inline constexpr quelt::config::options::DeclareOption<const char*> CachePath{
    "AppEventTracker/CachePath", kDefaultCachePath};
inline constexpr quelt::config::options::DeclareOption<int> AppChangeSampleInterval{
    "AppEventTracker/AppChangeSampleInterval", 300, 1};
inline constexpr quelt::config::options::DeclareOption<int> AppCrashSampleInterval{
    "AppEventTracker/AppCrashSampleInterval", 400, 1};
inline constexpr quelt::config::options::DeclareOption<int> AppHangSampleInterval{
    "AppEventTracker/AppHangSampleInterval", 420, 1};
inline constexpr quelt::config::options::DeclareOption<int> AppUnresponsiveSampleInterval{
    "AppEventTracker/AppUnresponsiveSampleInterval", 5, 1};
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

  // The folder handed to the sources for the configured one (rule 3), made and 0700.
  quelt::PlatformString PrepareCacheFolder(const quelt::PlatformString& configured) const;

 private:
  const std::shared_ptr<NativeLibMonitor> m_nativeLibMonitor;
  quelt::SignalConnection m_changeConnection;
  quelt::SignalConnection m_crashConnection;
  quelt::SignalConnection m_hangConnection;
  quelt::SignalConnection m_unresponsiveConnection;
};

}  // namespace macos
}  // namespace telemetry
