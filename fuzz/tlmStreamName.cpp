// Stream names as a peer announces them when it opens a stream ("type#name#clientId", perhaps
// "#number" after it): decoding never fails but with InvalidFormat, and the three fields it
// gives, encoded again, decode back to themselves.
#include <string>
#include <tuple>

#include "fuzzSupport.h"
#include "tlmProtocol/tlmProtocol.h"

using telemetry::TlmProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quelt::PlatformString name(tlm::fuzz::Text(data, size));
  auto decoded = TlmProtocol::DecodeStreamName(name);
  if (!decoded) {
    FUZZ_CHECK(decoded.error() == TlmStatus::InvalidFormat);
    return 0;
  }
  const auto& [type, streamName, clientId] = *decoded;
  FUZZ_CHECK(name.starts_with(type + "#" + streamName + "#" + clientId));
  for (int number : {-1, 0, 7}) {
    if (number < 0 && clientId.empty()) {
      continue;  // "a#b#": an empty last field is no field
    }
    auto encoded = TlmProtocol::EncodeStreamName(type, streamName, clientId, number);
    FUZZ_CHECK(encoded.has_value());
    auto again = TlmProtocol::DecodeStreamName(*encoded);
    FUZZ_CHECK(again.has_value() && *again == *decoded);
  }
  return 0;
}
