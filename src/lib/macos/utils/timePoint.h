// The time points of the platform utilities.
//
// A kernel or login-accounting time (seconds and microseconds since the Unix epoch) becomes a
// system-clock time point in microseconds, cut to whole milliseconds:
// (seconds * 1000 + microseconds / 1000) * 1000. The epoch itself means "no such record".
#pragma once

#include <chrono>
#include <cstdint>

namespace telemetry::macos {

using SystemTimePoint =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

constexpr SystemTimePoint ToMillisecondTimePoint(int64_t seconds, int64_t microseconds) {
  return SystemTimePoint(std::chrono::microseconds((seconds * 1000 + microseconds / 1000) * 1000));
}

}  // namespace telemetry::macos
