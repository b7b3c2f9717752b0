#include "trackers/displayEventTracker/displayEventTracker.h"

#include <utility>

#include "macos/ioPwrMonitor/ioPwrMonitor.h"
#include "macos/wsMonitor/wsMonitor.h"
#include "trackers/displayEventTracker/displayEventData.h"
#include "trackers/displayEventTracker/displayEventTrackerMacos.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> DisplayEventTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::DisplayEventTracker");

const EventDescriptorList DisplayEventTracker::s_eventsDesc = {
    MakeEventDescriptor<ScreenSaverOn>("Screen Saver On", EventKind::Event, "display"),
    MakeEventDescriptor<ScreenSaverOff>("Screen Saver Off", EventKind::Event, "display"),
    MakeEventDescriptor<Sleep>("Sleep", EventKind::Event, "display"),
    MakeEventDescriptor<Wake>("Wake", EventKind::Event, "display"),
};

std::shared_ptr<DisplayEventTracker> DisplayEventTracker::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers) {
  std::shared_ptr<macos::WSMonitor> wsMonitor = macos::WSMonitor::GetInstance(loggers);
  std::shared_ptr<macos::IOPwrMonitor> ioPwrMonitor = macos::IOPwrMonitor::GetInstance(loggers);
  return macos::DisplayEventTrackerMacos::Make(name, std::move(settings), std::move(loggers),
                                               std::move(wsMonitor), std::move(ioPwrMonitor));
}

DisplayEventTracker::DisplayEventTracker(const quelt::PlatformString& name,
                                         const std::shared_ptr<quelt::config::Storage>&,
                                         std::shared_ptr<quelt::log::LoggerGroup> loggers)
    : Tracker(name, DisplayEventTrackerDiag::s_logger), m_loggers(std::move(loggers)) {
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
  }
}

DisplayEventTracker::~DisplayEventTracker() {
  if (m_loggers) {
    m_loggers->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& DisplayEventTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

}  // namespace telemetry
