// The macOS service tracker: service changes from the native module's service source.
//
// Rules:
//  1. Each start reads "ServiceTracker/CachePath" and "ServiceTracker/SampleInterval" (clamped to
//     60 .. 3600 s) and registers the native source through the native-module monitor with
//     them; each stop unregisters it (NativeSource, nativeSource.h). An empty folder means the
//     built-in one.
//  2. The folder is the one TrackerCacheFolder (cacheFolder.h) settles on: a refused folder is
//     logged and the built-in one serves instead. A start whose source cannot be registered
//     (no usable folder, or a source that does not start; both logged) fails with Unexpected,
//     so that the next subscription tries again.
//  3. Each record (type 0 installed, 1 removed) raises one event on the native module's queue,
//     with the record's time, or the time of handling for a record without one. The texts are
//     copied before the event is raised (a null text reads as empty). A record of another type
//     is dropped with an error line.
//  4. Raising holds the tracker's mutex. `OnStop` releases it while it unregisters the source
//     and disconnects the handler, which waits for a running handler that may itself be waiting
//     for the mutex. The handler holds the tracker weakly.
#pragma once

#include <memory>

#include "Common/PelmoraRecords.h"
#include "trackers/serviceTracker/serviceTracker.h"
#include "trackers/serviceTracker/serviceTrackerData.h"
#include "trackers/trackerCommon/nativeSource.h"

namespace telemetry::macos {

class NativeLibMonitor;

class ServiceTrackerMacos : public ServiceTracker {
 public:
  ServiceTrackerMacos(const quelt::PlatformString& name,
                      std::shared_ptr<quelt::config::Storage> storage,
                      std::shared_ptr<quelt::log::LoggerGroup> loggers,
                      std::shared_ptr<NativeLibMonitor> monitor);
  ~ServiceTrackerMacos() override;

  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

  virtual void RaiseServiceInstalledEvent(const Service& service, const TlmTimePoint& time);
  virtual void RaiseServiceRemovedEvent(const Service& service, const TlmTimePoint& time);

  void HandleServiceEventCallback(service_event_t* record);

 private:
  const std::shared_ptr<NativeLibMonitor> m_nativeLibMonitor;
  NativeSource m_source;
};

}  // namespace telemetry::macos
