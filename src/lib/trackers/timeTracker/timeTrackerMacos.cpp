/*
 * Supplies the macOS tracker's two fixed texts: one is handed to the base constructor, the other
 * is returned by the override of the virtual call.
 */
#include "trackers/timeTracker/timeTrackerMacos.h"

namespace telemetry {

TimeTrackerMacos::TimeTrackerMacos(const quelt::PlatformString& name,
                                   std::shared_ptr<quelt::config::Storage> settings,
                                   std::shared_ptr<quelt::log::LoggerGroup> loggers)
    : TimeTracker(name, std::move(settings), std::move(loggers), "Macos params") {}

quelt::PlatformString TimeTrackerMacos::PlaformOverride() {
  return "Macos override";
}

}  // namespace telemetry
