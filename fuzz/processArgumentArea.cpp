// A process's argument area, which whoever starts the process fills, as the native module reads
// its executable path and arguments: never more arguments than the area declares, every text
// valid UTF-8, and nothing read past the area's bytes.
#include <cstring>
#include <string>

#include "Common/cString.h"
#include "Common/process.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string area(tlm::fuzz::Text(data, size));
  const auto path = Pelmora::Process::executableInArea(area);
  const auto arguments = Pelmora::Process::argumentsInArea(area);
  FUZZ_CHECK(path.has_value() == (area.size() >= 5));
  if (path) {
    FUZZ_CHECK(Pelmora::isValidUtf8(*path));
  }
  uint32_t count = 0;
  if (area.size() >= 4) {
    std::memcpy(&count, area.data(), sizeof(count));
  }
  FUZZ_CHECK(arguments.size() <= count);
  for (const std::string& argument : arguments) {
    FUZZ_CHECK(Pelmora::isValidUtf8(argument));
  }
  return 0;
}
