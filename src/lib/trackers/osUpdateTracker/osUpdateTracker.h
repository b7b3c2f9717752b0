// The operating-system update tracker ("OSUpdateTracker"): updates installed and removed.
//
// The native module finds them in the install history on its own queue and timer and keeps its
// list of reported updates in the cache folder this tracker hands it; the tracker raises one
// "Patch Install" or "Patch Uninstall" per record. The events:
// "trackers/osUpdateTracker/osUpdateTrackerData.h"; the platform's behaviour:
// "trackers/osUpdateTracker/osUpdateTrackerMacos.h".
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

class SystemInfo;
class TransactionController;

namespace osUpdateTrackerConfig {

// The folder of the native module's list of reported updates; empty means the built-in folder.
inline constexpr quelt::config::options::DeclareOption<const char*> CachePath{
    "OSUpdateTracker/CachePath", kTrackerCachePath};
// Seconds between two scans of the native module.
inline constexpr quelt::config::options::DeclareOption<int> OSUpdateSampleInterval{
    "OSUpdateTracker/SampleInterval", 330, 60, 3600};

}  // namespace osUpdateTrackerConfig

struct OSUpdateTrackerDiag {
  // "telemetry::OSUpdateTracker", created without sinks; each tracker adds it to its group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class OSUpdateTracker : public Tracker {
 public:
  // "Patch Install", "Patch Uninstall".
  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls: the platform's tracker over the process-wide
  // native-module monitor.
  static std::shared_ptr<OSUpdateTracker> Make(
      const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> storage,
      std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<SystemInfo> systemInfo,
      std::shared_ptr<TransactionController> transactionController);

  // The system information and the transaction controller are kept, not used.
  OSUpdateTracker(const quelt::PlatformString& name,
                  std::shared_ptr<quelt::log::LoggerGroup> loggers,
                  std::shared_ptr<SystemInfo> systemInfo,
                  std::shared_ptr<TransactionController> transactionController);
  ~OSUpdateTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;

 private:
  const std::shared_ptr<TransactionController> m_transactionController;
  const std::shared_ptr<SystemInfo> m_systemInfo;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
};

}  // namespace telemetry
