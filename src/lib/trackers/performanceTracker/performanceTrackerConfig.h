// The performance tracker's options. The intervals are whole seconds of at least 1: a smaller
// value (0 would make the native source busy, a negative one a huge unsigned interval) is
// clamped by the option storage, which logs it.
#pragma once

#include "config/optionStorage.h"

namespace telemetry::performanceTrackerConfig {

using quelt::config::options::DeclareOption;

inline constexpr DeclareOption<int> MultiSessionTopN{"PerformanceTracker/MultiSessionTopN", 5, 0,
                                                  1000};
inline constexpr DeclareOption<int> DesktopTopN{"PerformanceTracker/DesktopTopN", 10, 0, 1000};
inline constexpr DeclareOption<int> Session0TopN{"PerformanceTracker/Session0TopN", 10, 0, 1000};
inline constexpr DeclareOption<int> SamplingInterval{"PerformanceTracker/SamplingInterval", 10, 1,
                                                  3600};
inline constexpr DeclareOption<int> PublishInterval{"PerformanceTracker/PublishInterval", 300, 1,
                                                 86400};

}  // namespace telemetry::performanceTrackerConfig
