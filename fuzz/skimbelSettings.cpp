// The legacy application's settings file, which software outside the system writes and the
// UI-events agent reads at start for its detection period: any bytes parse to a document or to
// nothing, and a counter is given only from an object of integral numbers that holds it.
#include <cmath>
#include <cstdint>

#include "Skimbel/appSettingsParser.h"
#include "fuzzSupport.h"

using skimbel::AppSettingsParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<nlohmann::json> document = AppSettingsParser::parse(tlm::fuzz::Text(data, size));
  if (!document || !document->is_object()) {
    return 0;
  }
  AppSettingsParser::Missing missing = AppSettingsParser::Missing::frequencies;
  const std::optional<int64_t> counter = AppSettingsParser::counterIn(*document, &missing);
  if (!counter) {
    return 0;
  }
  const nlohmann::json& frequencies = document->at("NativeEventSamplingFrequencies");
  FUZZ_CHECK(frequencies.is_object() && frequencies.contains("AppUnresponsiveCounters"));
  for (const auto& member : frequencies.items()) {
    FUZZ_CHECK(member.value().is_number());
  }
  const nlohmann::json& value = frequencies.at("AppUnresponsiveCounters");
  FUZZ_CHECK(value.is_number() && value.get<double>() == static_cast<double>(*counter));
  return 0;
}
