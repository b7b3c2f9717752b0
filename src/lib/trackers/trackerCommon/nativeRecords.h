// Reading the native module's C records: their times and texts as events carry them.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/platformString.h"
#include "tracker/eventTypes.h"

namespace telemetry {

// A record's time in milliseconds since the epoch as an event's time point. A time beyond the
// latest that a time point holds is taken as that latest one.
inline TlmTimePoint TimePointFromMilliseconds(uint64_t milliseconds) {
  constexpr uint64_t kLatest = static_cast<uint64_t>(INT64_MAX / 1000);
  return TlmTimePoint(std::chrono::microseconds(
      static_cast<int64_t>(milliseconds < kLatest ? milliseconds : kLatest) * 1000));
}

// A record's text. The module fills every text; a null one reads as empty.
inline quelt::PlatformString RecordText(const char* text) {
  return quelt::PlatformString(text != nullptr ? text : "");
}

}  // namespace telemetry
