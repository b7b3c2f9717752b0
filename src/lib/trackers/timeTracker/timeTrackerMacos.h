// The macOS time tracker: the time tracker with the platform's two texts.
#pragma once

#include <memory>

#include "trackers/timeTracker/timeTracker.h"

namespace telemetry {

class TimeTrackerMacos : public TimeTracker {
 public:
  TimeTrackerMacos(const quelt::PlatformString& name,
                   std::shared_ptr<quelt::config::Storage> settings,
                   std::shared_ptr<quelt::log::LoggerGroup> loggers);

  // "Macos override".
  quelt::PlatformString PlaformOverride() override;
};

}  // namespace telemetry
