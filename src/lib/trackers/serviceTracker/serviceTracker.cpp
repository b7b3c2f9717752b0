/*
 * Supplies the platform-neutral part of the service tracker: its factory, its logger registration
 * and its option storage. Make returns the macOS subclass, which overrides the start and stop
 * steps that do nothing here and defines the options it reads from m_options.
 */
#include "trackers/serviceTracker/serviceTracker.h"

#include "macos/nativeLibMonitor/nativeLibMonitor.h"
#include "trackers/serviceTracker/serviceTrackerMacos.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> ServiceTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::ServiceTracker");

std::shared_ptr<ServiceTracker> ServiceTracker::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> storage,
    std::shared_ptr<quelt::log::LoggerGroup> loggers) {
  // Fetched first because the next statement moves the logger group away.
  auto monitor = macos::NativeLibMonitor::GetInstance(loggers);
  return std::make_shared<macos::ServiceTrackerMacos>(name, std::move(storage), std::move(loggers),
                                                      std::move(monitor));
}

ServiceTracker::ServiceTracker(const quelt::PlatformString& name,
                               std::shared_ptr<quelt::config::Storage> storage,
                               std::shared_ptr<quelt::log::LoggerGroup> loggers)
    : Tracker(name, ServiceTrackerDiag::s_logger), m_loggers(std::move(loggers)) {
  // A null group is allowed; the logger is then attached to nothing, and the destructor makes the
  // same check before removing it.
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
  }
  m_options = quelt::config::CreateOptionStorage(storage, "ServiceTrackerOptions", 0);
}

ServiceTracker::~ServiceTracker() {
  if (m_loggers) {
    m_loggers->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& ServiceTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

TlmStatus ServiceTracker::OnInit() {
  return TlmStatus::Success;
}

TlmStatus ServiceTracker::OnStart() {
  return TlmStatus::Success;
}

void ServiceTracker::OnStop(Lock&) {}

}  // namespace telemetry
