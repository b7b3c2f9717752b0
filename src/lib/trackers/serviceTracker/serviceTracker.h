// The service tracker ("ServiceTracker"): launchd services installed and removed.
//
// The native module finds the changes on its own queue and timer and keeps its list of known
// services in the cache folder this tracker hands it; the tracker raises one "Service Installed"
// or "Service Removed" per change. The events: "trackers/serviceTracker/serviceTrackerData.h";
// the platform's behaviour: "trackers/serviceTracker/serviceTrackerMacos.h".
#pragma once

#include <memory>

#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tracker/eventData.h"
#include "tracker/tracker.h"
#include "trackers/trackerCommon/cacheFolder.h"

namespace telemetry {

namespace serviceTrackerConfig {

// The folder of the native module's list of known services; empty means the built-in folder.
inline constexpr quelt::config::options::DeclareOption<const char*> CachePath{
    "ServiceTracker/CachePath", kTrackerCachePath};
// Seconds between two scans of the native module.
inline constexpr quelt::config::options::DeclareOption<int> SampleInterval{
    "ServiceTracker/SampleInterval", 430, 60, 3600};

}  // namespace serviceTrackerConfig

struct ServiceTrackerDiag {
  // "telemetry::ServiceTracker", created without sinks; each tracker adds it to its group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class ServiceTracker : public Tracker {
 public:
  // "Service Start", "Service Stop", "Service Installed", "Service Removed".
  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls: the platform's tracker over the process-wide
  // native-module monitor.
  static std::shared_ptr<ServiceTracker> Make(const quelt::PlatformString& name,
                                              std::shared_ptr<quelt::config::Storage> storage,
                                              std::shared_ptr<quelt::log::LoggerGroup> loggers);

  ServiceTracker(const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> storage,
                 std::shared_ptr<quelt::log::LoggerGroup> loggers);
  ~ServiceTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;
  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

 protected:
  std::shared_ptr<quelt::config::OptionStorage> m_options;

 private:
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
};

}  // namespace telemetry
