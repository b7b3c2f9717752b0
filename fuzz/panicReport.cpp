// Kernel panic reports, which anything that can write a diagnostic-report folder controls, as the
// native module's system crash source reads them. The first byte picks the report's name (odd:
// a ".ips" report, even: a ".panic" one), the rest is its text. A parser gives the same result
// for the same report whatever it read before, a result always has a reason, and a report of
// valid UTF-8 gives texts of valid UTF-8 whose lines are bounded.
#include <oslog/Control.h>

#include <string>

#include "Common/cString.h"
#include "Common/reportText.h"
#include "DeviceEvents/panicReportParser.h"
#include "fuzzSupport.h"

using Pelmora::PanicInfo;
using Pelmora::PanicReportParser;

namespace {

bool LinesBounded(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end - start > Pelmora::kReportLineLimit) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string path = (data[0] & 1) != 0 ? "/r/Kernel.ips" : "/r/Kernel.panic";
  const std::string_view text = tlm::fuzz::Text(data + 1, size - 1);
  PanicReportParser parser;
  const auto first = parser.parsePanicText(path, text);
  parser.parsePanicText(path == "/r/Kernel.ips" ? "/r/Other.panic" : "/r/Other.ips", text);
  const auto again = parser.parsePanicText(path, text);
  FUZZ_CHECK(first == again);
  if (!first) {
    return 0;
  }
  FUZZ_CHECK(!first->panicReason.empty());
  FUZZ_CHECK(first->crashPath == path);
  FUZZ_CHECK(LinesBounded(first->stackTrace));
  if (Pelmora::isValidUtf8(text)) {
    for (const std::string* field : {&first->stackTrace, &first->panicReason, &first->version,
                                     &first->macosVersion, &first->process}) {
      FUZZ_CHECK(Pelmora::isValidUtf8(*field));
    }
  }
  return 0;
}
