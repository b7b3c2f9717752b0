// The display tracker: the screen saver's start and stop, from the workspace monitor, as
// "Screen Saver On" and "Screen Saver Off", and the system's sleep and wake, from the power
// monitor, as "Sleep" and "Wake" (category "display").
//
// Every notification that arrives while the tracker is started becomes exactly one event; the
// tracker keeps no state between them and offers none to new subscribers. It does not start
// the monitors: the daemon does (and may leave the workspace monitor off, in which case no
// screen-saver event comes). The tracker declares no options.
#pragma once

#include <memory>

#include "base/platformString.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tracker/tracker.h"

namespace telemetry {

struct DisplayEventTrackerDiag {
  // "telemetry::DisplayEventTracker", created without sinks; the tracker adds it to its group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class DisplayEventTracker : public Tracker {
 public:
  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls: the platform's tracker over the process's
  // workspace and power monitors. The storage is not used.
  static std::shared_ptr<DisplayEventTracker> Make(
      const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
      std::shared_ptr<quelt::log::LoggerGroup> loggers);

  DisplayEventTracker(const quelt::PlatformString& name,
                      const std::shared_ptr<quelt::config::Storage>& settings,
                      std::shared_ptr<quelt::log::LoggerGroup> loggers);
  ~DisplayEventTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;

 private:
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
};

}  // namespace telemetry
