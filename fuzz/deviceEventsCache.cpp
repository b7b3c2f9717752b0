// The device event tracker's "deviceEvents.json" as the tracker reads it back: any bytes give
// either no document or two optional counts, and the counts it accepts, written again, read
// back the same.
#include "fuzzSupport.h"
#include "trackers/deviceEventTracker/deviceEventsCache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto cache = telemetry::ParseDeviceEventsCache(tlm::fuzz::Text(data, size));
  if (cache && cache->bootTime && cache->shutdownTime) {
    const auto again = telemetry::ParseDeviceEventsCache(
        telemetry::FormatDeviceEventsCache(*cache->bootTime, *cache->shutdownTime));
    FUZZ_CHECK(again && again->bootTime == cache->bootTime &&
               again->shutdownTime == cache->shutdownTime);
  }
  return 0;
}
