#include "trackers/userActionTracker/userActionTracker.h"

#include "trackers/userActionTracker/userActionEvent.h"
#include "trackers/userActionTracker/userActionTrackerMacos.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> UserActionTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::UserActionTracker");

namespace {

constexpr const char* kCategory = "user_actions";
constexpr uint64_t kGroupPolicy = static_cast<uint64_t>(EventDescFlag::GroupPolicy);

}  // namespace

const EventDescriptorList UserActionTracker::s_eventsDesc = {
    MakeEventDescriptor<LogonData>("Logon", EventKind::Event, kCategory),
    MakeEventDescriptor<LogoutData>("Logout", EventKind::Event, kCategory),
    MakeEventDescriptor<LockData>("Lock", EventKind::Event, kCategory),
    MakeEventDescriptor<UnlockData>("Unlock", EventKind::Event, kCategory),
    MakeEventDescriptor<GPOSummaryEventData>("user_gpo_summary", EventKind::Event, kCategory,
                                             kGroupPolicy),
    MakeEventDescriptor<CSEDetailsEventData>("user_gpo_cse_details", EventKind::Event, kCategory,
                                             kGroupPolicy),
    MakeEventDescriptor<GPODetailsEventData>("user_gpo_details", EventKind::Event, kCategory,
                                             kGroupPolicy),
};

std::shared_ptr<UserActionTracker> UserActionTracker::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
    std::shared_ptr<SessionMonitor> sessionMonitor) {
  std::shared_ptr<macos::ESMonitor> esMonitor = macos::ESMonitor::GetInstance(loggerGroup);
  return std::make_shared<macos::UserActionTrackerMacos>(
      name, settings, std::move(loggerGroup), std::move(sessionMonitor), std::move(esMonitor));
}

UserActionTracker::UserActionTracker(const quelt::PlatformString& name,
                                     const std::shared_ptr<quelt::config::Storage>&,
                                     std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                                     std::shared_ptr<SessionMonitor> sessionMonitor)
    : Tracker(name, UserActionTrackerDiag::s_logger),
      m_loggerGroup(std::move(loggerGroup)),
      m_sessionMonitor(std::move(sessionMonitor)) {
  // Added once per instance and taken out again when it goes, so that the logger's
  // membership stays balanced however many instances come and go.
  if (m_loggerGroup) {
    m_loggerGroup->AddLogger(m_logger);
  }
}

UserActionTracker::~UserActionTracker() {
  if (m_loggerGroup) {
    m_loggerGroup->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& UserActionTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

}  // namespace telemetry
