/*
 * Builds the macOS device event tracker over the shared native module monitor, and keeps the
 * common part of such trackers: their one static logger, which belongs to the given logger group
 * for as long as the instance lives.
 */
#include "trackers/deviceEventTracker/deviceEventTracker.h"

#include "macos/nativeLibMonitor/nativeLibMonitor.h"
#include "trackers/deviceEventTracker/deviceEventTrackerMacos.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> DeviceEventTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::DeviceEventTracker");

std::shared_ptr<DeviceEventTracker> DeviceEventTracker::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> storage,
    std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<SystemInfo> systemInfo) {
  // Fetched in a statement of its own because the next one moves the loggers away, and a
  // moved-from shared_ptr is null.
  auto monitor = macos::NativeLibMonitor::GetInstance(loggers);
  return macos::DeviceEventTrackerMacos::Make(name, std::move(storage), std::move(loggers),
                                              std::move(systemInfo), std::move(monitor));
}

// The storage is not used at this level; the option storage member stays null until the derived
// class fills it. A null logger group is accepted and skips the registration.
DeviceEventTracker::DeviceEventTracker(const quelt::PlatformString& name,
                                       std::shared_ptr<quelt::config::Storage> /*storage*/,
                                       std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                       std::shared_ptr<SystemInfo> systemInfo)
    : Tracker(name, DeviceEventTrackerDiag::s_logger),
      m_systemInfo(std::move(systemInfo)),
      m_loggers(std::move(loggers)) {
  // Added once per instance and taken out again when it goes, so the logger's membership
  // stays balanced however many instances come and go.
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
  }
}

DeviceEventTracker::~DeviceEventTracker() {
  if (m_loggers) {
    m_loggers->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& DeviceEventTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

}  // namespace telemetry
