// Application crash reports, which users write into their own diagnostic-report folders, as the
// native module's crash source reads them. The first byte picks the report's name (odd: a JSON
// ".ips" report, even: a text ".crash" one), the rest is its text. Every path the parser looks at
// is absolute and holds no "..", a result always names its application's path, and the same
// report gives the same result whatever the parser read before.
#include <oslog/Control.h>

#include <memory>
#include <string>

#include "AppEvents/crashReportParser.h"
#include "Common/cString.h"
#include "Common/reportText.h"
#include "fuzzSupport.h"
#include "reportFacts.h"

using Pelmora::CrashReportParser;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string path = (data[0] & 1) != 0 ? "/r/Example.ips" : "/r/Example.crash";
  const std::string_view text = tlm::fuzz::Text(data + 1, size - 1);
  CrashReportParser parser(std::make_shared<tlm::fuzz::CheckingCodeFacts>());
  const auto first = parser.parseCrashText(path, text);
  parser.parseCrashText(path == "/r/Example.ips" ? "/r/Other.crash" : "/r/Other.ips", text);
  const auto again = parser.parseCrashText(path, text);
  FUZZ_CHECK(first == again);
  if (!first) {
    return 0;
  }
  FUZZ_CHECK(!first->appPath.empty());
  FUZZ_CHECK(first->appTimeStamp == 0 && first->moduleTimeStamp == 0 && first->publisher.empty());
  if (Pelmora::isValidUtf8(text)) {
    for (const std::string* field : {&first->application, &first->appPath, &first->version,
                                     &first->module, &first->modulePath, &first->moduleVersion}) {
      FUZZ_CHECK(Pelmora::isValidUtf8(*field));
    }
  }
  return 0;
}
