// The JSON that "system_profiler SPAirPortDataType -json" prints, as the network sources take the
// Wi-Fi interfaces' supported modes from it: only the six modes a text can name, and modes only
// from a report that decodes.
#include <string>

#include "NetworkEvents/netDot11Utils.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Pelmora::NetDot11Mode;
  using Outcome = Pelmora::NetDot11Utils::ModesReport::Outcome;
  const std::string output(tlm::fuzz::Text(data, size));
  const auto report = Pelmora::NetDot11Utils::decodeSupportedModes(output);
  FUZZ_CHECK(report.outcome == Outcome::modes || report.modes.empty());
  for (const auto& [name, modes] : report.modes) {
    for (NetDot11Mode mode : modes) {
      FUZZ_CHECK(mode != NetDot11Mode::Unknown && mode != NetDot11Mode::Original &&
                 mode != NetDot11Mode::ad);
    }
  }
  // The same bytes as one supported-modes text.
  for (NetDot11Mode mode : Pelmora::NetDot11Utils::parseSupportedModes(output)) {
    FUZZ_CHECK(mode != NetDot11Mode::Unknown && mode != NetDot11Mode::ad);
  }
  return 0;
}
