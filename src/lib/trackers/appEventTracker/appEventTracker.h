// The application event tracker: application crashes, hangs, changes and unresponsiveness,
// from the native module's report and inventory sources, as "Application Crash",
// "Application Hang", "Application Change" and "Application Unresponsive". It also declares
// "Boot Degradation" and "Shutdown Degradation", which accept subscriptions and are never
// raised on this platform.
//
// The shared part holds the option storage, the event catalogue and the raising; the platform
// part (appEventTrackerMacos.h) subscribes to the sources and turns their records into data
// objects (appEventData.h). Clients of the API receive these events without properties; only
// the analytics tables carry fields.
//
// Rules:
//  1. RaiseAppEvent takes the tracker's mutex and raises only while the tracker is Started: a
//     record handled during a stop or after it raises nothing.
//  2. The four unresponsiveness options are watched; a change reaches OnConfigChanged, which
//     does nothing on this platform.
#pragma once

#include <memory>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "processMonitor/processMonitor.h"
#include "systemInfo/systemInfo.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventData.h"
#include "tracker/tracker.h"
#include "trackers/appEventTracker/appEventData.h"

namespace telemetry {

class TransactionController;

namespace appEventTrackerConfig {
inline constexpr quelt::config::options::DeclareOption<bool> AppUnresponsiveEnabled{
    "AppEventTracker/EnabledAppUnresponsive", true};
inline constexpr quelt::config::options::DeclareOption<bool> AppUnresponsiveEnabledNonForeground{
    "AppEventTracker/EnabledNonForegroundAppUnresponsive", true};
inline constexpr quelt::config::options::DeclareOption<int> AppUnresponsiveForegroundInterval{
    "AppEventTracker/ForegroundSamplingIntervalSecs", 5, 1, 3600};
inline constexpr quelt::config::options::DeclareOption<int> AppUnresponsiveNonForegroundInterval{
    "AppEventTracker/NonForegroundSamplingIntervalSecs", 5, 1, 3600};
}  // namespace appEventTrackerConfig

struct AppEventTrackerDiag {
  // "telemetry::AppEventTracker", created without sinks; the tracker adds it to its group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class AppEventTracker : public Tracker {
 public:
  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls: the platform tracker over the native-module
  // monitor of the process.
  static std::shared_ptr<AppEventTracker> Make(
      const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
      std::shared_ptr<quelt::log::LoggerGroup> loggers,
      std::shared_ptr<ProcessMonitor> processMonitor, std::shared_ptr<SystemInfo> systemInfo,
      std::shared_ptr<TransactionController> transactionController);

  AppEventTracker(const quelt::PlatformString& name,
                  const std::shared_ptr<quelt::config::Storage>& settings,
                  std::shared_ptr<quelt::log::LoggerGroup> loggers,
                  std::shared_ptr<ProcessMonitor> processMonitor,
                  std::shared_ptr<SystemInfo> systemInfo,
                  std::shared_ptr<TransactionController> transactionController);
  ~AppEventTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;
  virtual void OnConfigChanged();

  // Raises `data` (made with MakeEventData) if the tracker is Started; drops it otherwise.
  void RaiseAppEvent(std::shared_ptr<const EventData> data);

  // Fills the device fields (processor, system type, physical memory) from the system
  // information; logs an error and changes nothing without a record or system information.
  void AddDeviceDetail(const std::shared_ptr<AppTrackerData>& data) const;

 protected:
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  const std::shared_ptr<ProcessMonitor> m_processMonitor;
  const std::shared_ptr<SystemInfo> m_systemInfo;
  const std::shared_ptr<TransactionController> m_transactionController;

 private:
  std::shared_ptr<quelt::config::StorageWatcher> m_watcher;
  quelt::SignalConnection m_watchConnection;
};

}  // namespace telemetry
