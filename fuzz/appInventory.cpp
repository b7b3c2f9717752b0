// The application inventory "apps.plist" and a bundle's Info.plist, as the native module's
// application-change source reads them (a user can write both below a home folder): an
// inventory that decodes encodes and decodes again to the same list, and the facts read from an
// Info.plist are the three keys or none. And the bytes taken apart at NUL bytes as the bundle
// paths a search found (file names are bytes, UTF-8 or not): their inventory encodes, decodes to
// itself, and their change records hold UTF-8 texts within their arrays.
#include <string>

#include <cstring>

#include "AppEvents/appChangeEvents.h"
#include "AppEvents/appGenerator.h"
#include "Common/cString.h"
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

  std::vector<AppInfo> found;
  for (const std::string_view part : tlm::fuzz::Split(bytes, '\0')) {
    found.push_back(AppInfo{{{"app_path", std::string(part)},
                             {"app_plist", std::string(part) + "/Contents/Info.plist"}}});
  }
  const auto encoded = AppGenerator::encodeCache(found);
  FUZZ_CHECK(encoded);
  FUZZ_CHECK(AppGenerator::decodeCache(*encoded) == found);
  for (const AppInfo& entry : found) {
    app_change_event_t record;
    Pelmora::AppChangeEvents::fill(Pelmora::AppChange{Pelmora::AppChangeMethod::Installation, entry},
                                   &record);
    const std::string path = Pelmora::validUtf8(entry.properties.at("app_path"));
    FUZZ_CHECK(::strnlen(record.path, sizeof(record.path)) < sizeof(record.path));
    FUZZ_CHECK(::strnlen(record.name, sizeof(record.name)) < sizeof(record.name));
    // Within its array a path is whole, and UTF-8.
    if (path.size() < sizeof(record.path)) {
      FUZZ_CHECK(std::string(record.path) == path);
    }
  }
  return 0;
}
