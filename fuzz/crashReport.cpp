// Application crash reports, which users write into their own diagnostic-report folders, as the
// native module's crash source reads them. The first byte picks the report's name (odd: a JSON
// ".ips" report, even: a text ".crash" one), the rest is its text. Every path the parser looks at
// is absolute and holds no "..", a result always names its application's path, and the same
// report gives the same result whatever the parser read before. The result then goes where the
// crash source takes it: into the record, whose every text ends inside its array.
#include <oslog/Control.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "AppEvents/appCrashEvents.h"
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
  app_crash_event_t record;
  Pelmora::AppCrashEvents::fill(*first, &record);
  // Cut to the array less one byte, and at the first NUL byte, which a report may hold.
  const auto within = [](const char* array, size_t size, const std::string& whole) {
    const size_t length = ::strnlen(array, size);
    const std::string_view text(whole.c_str());
    return length < size && std::string_view(array, length) ==
                                text.substr(0, std::min(text.size(), size - 1));
  };
  FUZZ_CHECK(within(record.application, sizeof(record.application), first->application));
  FUZZ_CHECK(within(record.appPath, sizeof(record.appPath), first->appPath));
  FUZZ_CHECK(within(record.version, sizeof(record.version), first->version));
  FUZZ_CHECK(within(record.module, sizeof(record.module), first->module));
  FUZZ_CHECK(within(record.modulePath, sizeof(record.modulePath), first->modulePath));
  FUZZ_CHECK(within(record.moduleVersion, sizeof(record.moduleVersion), first->moduleVersion));
  FUZZ_CHECK(record.crashTime == first->crashTime);
  if (Pelmora::isValidUtf8(text)) {
    for (const std::string* field : {&first->application, &first->appPath, &first->version,
                                     &first->module, &first->modulePath, &first->moduleVersion}) {
      FUZZ_CHECK(Pelmora::isValidUtf8(*field));
    }
  }
  return 0;
}
