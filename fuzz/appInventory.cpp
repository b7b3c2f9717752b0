// The application inventory "apps.plist" and a bundle's Info.plist, as the native module's
// application-change source reads them (a user can write both below a home folder): an
// inventory that decodes encodes and decodes again to the same list, and the facts read from an
// Info.plist are the three keys or none.
#include <string>

#include "AppEvents/appGenerator.h"
#include "fuzzSupport.h"

using Pelmora::AppGenerator;
using Pelmora::AppInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(tlm::fuzz::Text(data, size));
  if (auto apps = AppGenerator::decodeCache(bytes)) {
    const auto encoded = AppGenerator::encodeCache(*apps);
    FUZZ_CHECK(encoded);
    const auto again = AppGenerator::decodeCache(*encoded);
    FUZZ_CHECK(again && *again == *apps);
  }
  AppInfo app;
  AppGenerator::factsFromInfoList(bytes, &app);
  FUZZ_CHECK(app.properties.empty() || app.properties.size() == 3);
  return 0;
}
