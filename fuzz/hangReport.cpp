// Application hang reports, which users write into their own diagnostic-report folders, as the
// native module's hang source reads them. The application is the last part of the path, only
// absolute paths without ".." are looked at, and the same report gives the same result whatever
// the parser read before.
#include <oslog/Control.h>

#include <memory>
#include <string>

#include "AppEvents/hangReportParser.h"
#include "Common/reportText.h"
#include "fuzzSupport.h"
#include "reportFacts.h"

using Pelmora::AppHangReportParser;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tlm::fuzz::Text(data, size);
  AppHangReportParser parser(std::make_shared<tlm::fuzz::CheckingCodeFacts>());
  const auto first = parser.parseHangText("/r/Example.hang", text);
  parser.parseHangText("/r/Other.hang", "Path: /Applications/Other.app/Other\nDuration: 5s\n");
  const auto again = parser.parseHangText("/r/Example.hang", text);
  FUZZ_CHECK(first == again);
  FUZZ_CHECK(first.appPath.size() <= Pelmora::kReportLineLimit);
  FUZZ_CHECK(first.application.size() <= first.appPath.size());
  FUZZ_CHECK(first.appPath.empty() == first.application.empty());
  return 0;
}
