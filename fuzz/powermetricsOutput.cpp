// What "powermetrics -s smc -n 1 -i 1" prints, as the native module's temperature sensor reads
// its CPU die temperature: a reading is only ever the fourth word of a qualifying line, so it
// is a number that the line holds (or 0 for a word that is none).
#include <oslog/Control.h>

#include <cmath>
#include <string>

#include "DevicePerfEvents/thermalPerfInfoProvider.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
    return true;
  }();
  (void)quiet;
  const std::string output(tlm::fuzz::Text(data, size));
  const auto reading = Pelmora::TemperatureSensor::parsePowermetrics(output);
  if (reading) {
    FUZZ_CHECK(output.find("CPU die temperature:") != std::string::npos);
    FUZZ_CHECK(!std::isnan(*reading));
    // The correction always lands in the record's range.
    FUZZ_CHECK(Pelmora::ThermalPerfInfoProvider::corrected(*reading) <= 150);
  }
  return 0;
}
