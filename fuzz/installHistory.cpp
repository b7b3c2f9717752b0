// The install history "/Library/Receipts/InstallHistory.plist", which installers write, as the
// native module's system update source reads it; and the cache "SystemInstall.plist" it keeps:
// every install found is an operating-system install, and a cache that decodes encodes and
// decodes again to the same set.
#include <string>

#include "fuzzSupport.h"
#include "systemUpdateEventGenerator.h"

using Pelmora::SystemUpdateEventGenerator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(tlm::fuzz::Text(data, size));
  std::string failure;
  if (auto installs = SystemUpdateEventGenerator::installsFromHistory(bytes, &failure)) {
    for (const auto& install : *installs) {
      FUZZ_CHECK(install.title.compare(0, 5, "macOS") == 0);
    }
  } else {
    FUZZ_CHECK(failure.rfind("Error reading install history plist: ", 0) == 0);
  }
  if (auto cached = SystemUpdateEventGenerator::decodeCache(bytes, nullptr)) {
    const auto encoded = SystemUpdateEventGenerator::encodeCache(*cached);
    FUZZ_CHECK(encoded);
    const auto again = SystemUpdateEventGenerator::decodeCache(*encoded, nullptr);
    FUZZ_CHECK(again && *again == *cached);
  }
  return 0;
}
