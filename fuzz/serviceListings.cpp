// What launchctl and dscl print, as the service enumeration reads it, and the service cache file
// it keeps: the input is read as a service listing, a directory listing, the listing of one job
// and the cache file. A listing's labels never hold a tab or a line break, and a cache that reads
// back writes out and reads back the same.
#include <string>

#include "ServiceEvents/serviceContentParser.h"
#include "ServiceEvents/serviceInfo.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tlm::fuzz::Text(data, size);
  const Pelmora::ServiceContentParser parser;
  if (auto entries = parser.parseServiceList(text, 501u)) {
    for (const Pelmora::ServiceRawData& entry : *entries) {
      FUZZ_CHECK(entry.service.find_first_of("\t\n\r") == std::string::npos);
      FUZZ_CHECK(entry.uid == 501u);
    }
  }
  parser.parseUids(text);
  if (auto program = parser.parseServiceProgram(text, "label")) {
    FUZZ_CHECK(program->find('\n') == std::string::npos);
  }
  if (auto services = Pelmora::decodeServices(text)) {
    auto again = Pelmora::decodeServices(Pelmora::encodeServices(*services));
    FUZZ_CHECK(again.has_value() && again->size() == services->size());
    for (size_t i = 0; i < services->size(); ++i) {
      FUZZ_CHECK((*again)[i].service == (*services)[i].service);
      FUZZ_CHECK((*again)[i].program == (*services)[i].program);
      FUZZ_CHECK((*again)[i].user == (*services)[i].user);
    }
  }
  return 0;
}
