// The JSON that "system_profiler SPDisplaysDataType -json" prints, as the native module decodes
// it into graphics-device profiles: a failure always says why.
#include <string>

#include "Common/ioRegistry.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(tlm::fuzz::Text(data, size));
  std::string error;
  const auto profiles = Pelmora::SystemProfiler::decode(output, &error);
  FUZZ_CHECK(profiles.has_value() == error.empty());
  return 0;
}
