// The user-action tracker: log-on, log-off, lock and unlock of the console sessions, and
// failed log-on attempts at the login window and the lock screen, as the events "Logon",
// "Logout", "Lock" and "Unlock" (a failed attempt is a "Logon" whose result is "failed"). The
// records are in "trackers/userActionTracker/userActionEvent.h".
//
// This platform-independent part holds the catalogue, the logger and the session monitor; the
// platform class (userActionTrackerMacos.h) does the observing. The application creates the
// tracker under the name "UserActionTracker" when it has a session monitor, the system is
// macOS 14 or later and "UserActionTracker/Enabled" is on.
//
// Every line goes to "telemetry::UserActionTracker" (`UserActionTrackerDiag::s_logger`), which
// the constructor adds to the logger group.
#pragma once

#include <memory>

#include "base/platformString.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "sessionMonitor/sessionMonitor.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventData.h"
#include "tracker/tracker.h"

namespace telemetry {

struct UserActionTrackerDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class UserActionTracker : public Tracker {
 public:
  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls: the macOS tracker over the process-wide Endpoint
  // Security client. The settings are not kept.
  static std::shared_ptr<UserActionTracker> Make(
      const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
      std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
      std::shared_ptr<SessionMonitor> sessionMonitor);

  UserActionTracker(const quelt::PlatformString& name,
                    const std::shared_ptr<quelt::config::Storage>& settings,
                    std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                    std::shared_ptr<SessionMonitor> sessionMonitor);
  ~UserActionTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;

 protected:
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  const std::shared_ptr<SessionMonitor> m_sessionMonitor;  // may be empty
};

}  // namespace telemetry
