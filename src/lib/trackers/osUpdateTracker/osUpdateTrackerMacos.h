// The macOS operating-system update tracker: updates from the native module's system-update
// source.
//
// Rules:
//  1. Each start reads "OSUpdateTracker/CachePath" and "OSUpdateTracker/SampleInterval" (clamped
//     to 60 .. 3600 s) and registers the native source through the native-module monitor with
//     them; each stop unregisters it (NativeSource, nativeSource.h). An empty folder means the
//     built-in one.
//  2. The folder is the one TrackerCacheFolder (cacheFolder.h) settles on: a refused folder is
//     logged and the built-in one serves instead. A start whose source cannot be registered
//     (no usable folder, or a source that does not start; both logged) fails with Unexpected,
//     so that the next subscription tries again.
//  3. Each record raises one event on the native module's queue: type 0 "Patch Install", type 1
//     "Patch Uninstall", with the record's title and revision number ("Unknown" when empty) and
//     its time (the time of handling for a record without one). The texts are copied before the
//     event is raised (a null text reads as empty). A record of another type is dropped with an
//     error line.
//  4. Raising holds the tracker's mutex. `OnStop` releases it while it unregisters the source
//     and disconnects the handler, which waits for a running handler that may itself be waiting
//     for the mutex. The handler holds the tracker weakly.
#pragma once

#include <memory>

#include "Common/PelmoraRecords.h"
#include "trackers/osUpdateTracker/osUpdateTracker.h"
#include "trackers/osUpdateTracker/osUpdateTrackerData.h"
#include "trackers/trackerCommon/nativeSource.h"

namespace telemetry::macos {

class NativeLibMonitor;

class OSUpdateTrackerMacos : public OSUpdateTracker {
 public:
  OSUpdateTrackerMacos(const quelt::PlatformString& name,
                       std::shared_ptr<quelt::config::Storage> storage,
                       std::shared_ptr<quelt::log::LoggerGroup> loggers,
                       std::shared_ptr<SystemInfo> systemInfo,
                       std::shared_ptr<TransactionController> transactionController,
                       std::shared_ptr<NativeLibMonitor> monitor);
  ~OSUpdateTrackerMacos() override;

  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

  void HandleOSUpdateEventCallback(system_update_event_t* record);
  void RaiseInstallEvent(system_update_event_t* record);
  void RaiseUninstallEvent(system_update_event_t* record);
  void AddEventDetail(const std::shared_ptr<OSUpdateEventData>& data,
                      const system_update_event_t* record) const;

 private:
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  const std::shared_ptr<NativeLibMonitor> m_nativeLibMonitor;
  NativeSource m_source;
};

}  // namespace telemetry::macos
