// The device event tracker ("DeviceEventTracker"): the life cycle of the machine itself.
//
// It raises "Boot" and "Shutdown" once for each boot and each recorded shutdown of the login
// accounting records, across daemon restarts, and "System Crash" followed by "Unexpected
// Shutdown" for each kernel panic report the native module finds. The events and their tables:
// "trackers/deviceEventTracker/deviceEventTrackerData.h"; the platform's behaviour:
// "trackers/deviceEventTracker/deviceEventTrackerMacos.h".
#pragma once

#include <memory>

#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tracker/eventData.h"
#include "tracker/tracker.h"

namespace telemetry {

class SystemInfo;

namespace deviceEventTrackerConfig {

// The folder of "deviceEvents.json" and of the native module's list of processed panic
// reports; empty keeps the built-in "/var/quillane/kv7orsk/cache/trackers".
inline constexpr quelt::config::options::DeclareOption<const char*> CachePath{
    "DeviceEventTracker/CachePath", ""};
// Seconds between two scans of the panic reports.
inline constexpr quelt::config::options::DeclareOption<int> SystemCrashSamplingInterval{
    "DeviceEventTracker/SystemCrashSamplingInterval", 350, 1, 86400};

}  // namespace deviceEventTrackerConfig

struct DeviceEventTrackerDiag {
  // "telemetry::DeviceEventTracker", created without sinks; each tracker adds it to its group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class DeviceEventTracker : public Tracker {
 public:
  // "Boot", "Shutdown", "Unexpected Shutdown", "System Crash" (built with the data tables).
  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls: the platform's tracker over the process-wide
  // native-module monitor.
  static std::shared_ptr<DeviceEventTracker> Make(const quelt::PlatformString& name,
                                                  std::shared_ptr<quelt::config::Storage> storage,
                                                  std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                                  std::shared_ptr<SystemInfo> systemInfo);

  DeviceEventTracker(const quelt::PlatformString& name,
                     std::shared_ptr<quelt::config::Storage> storage,
                     std::shared_ptr<quelt::log::LoggerGroup> loggers,
                     std::shared_ptr<SystemInfo> systemInfo);
  ~DeviceEventTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;

 protected:
  const std::shared_ptr<SystemInfo> m_systemInfo;
  std::shared_ptr<quelt::config::OptionStorage> m_optionStorage;  // the platform's class fills it

 private:
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
};

}  // namespace telemetry
