// The feature's enable-flag file, which software outside the system writes and the UI-events
// agent reads at start: enabled exactly when the whole content is an optional sign and digits
// that make a signed 64-bit number other than 0.
#include <cstdint>
#include <string_view>

#include "Skimbel/skimbel.h"
#include "fuzzSupport.h"

namespace {

// The rule again, digit by digit.
bool Enables(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return false;
  }
  unsigned __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > (static_cast<unsigned __int128>(1) << 63)) {
      return false;
    }
  }
  if (!negative && value == (static_cast<unsigned __int128>(1) << 63)) {
    return false;
  }
  return value != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tlm::fuzz::Text(data, size);
  FUZZ_CHECK(skimbel::Skimbel::parseEnableFlag(text) == Enables(text));
  return 0;
}
