// Application hang reports, which users write into their own diagnostic-report folders, as the
// native module's hang source reads them. The application is the last part of the path, only
// absolute paths without ".." are looked at, and the same report gives the same result whatever
// the parser read before. The result then goes where the hang source takes it: into the record,
// whose texts are the result's, whole.
#include <oslog/Control.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "AppEvents/appHangEvents.h"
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
  app_hang_event_t record;
  Pelmora::AppHangEvents::fill(first, &record);
  // A C text ends at its first NUL byte, which a report may hold.
  const auto same = [](const char* text, const std::string& whole) {
    return text != nullptr && std::string_view(text) == std::string_view(whole.c_str());
  };
  FUZZ_CHECK(same(record.application, first.application));
  FUZZ_CHECK(same(record.appPath, first.appPath));
  FUZZ_CHECK(same(record.version, first.version));
  FUZZ_CHECK(same(record.publisher, first.publisher));
  FUZZ_CHECK(record.duration == first.duration);
  std::free(record.application);
  std::free(record.appPath);
  std::free(record.version);
  std::free(record.publisher);
  return 0;
}
