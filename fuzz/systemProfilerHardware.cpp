// The JSON that "system_profiler SPHardwareDataType -json" prints, as the native module's asset
// source reads the firmware version from it: a version is always one of the first hardware
// entry's two texts.
#include <oslog/Control.h>

#include <nlohmann/json.hpp>
#include <string>

#include "AssetEvents/assetInfoProvider.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
    return true;
  }();
  (void)quiet;
  const std::string output(tlm::fuzz::Text(data, size));
  const auto firmware = Pelmora::AssetInfoProvider::firmwareVersion(output);
  if (firmware) {
    const auto document = nlohmann::json::parse(output, nullptr, false);
    FUZZ_CHECK(!document.is_discarded());
    const auto& first = document["SPHardwareDataType"][0];
    const bool fromFirmware = first.contains("system_firmware_version");
    FUZZ_CHECK(first[fromFirmware ? "system_firmware_version" : "boot_rom_version"] == *firmware);
  }
  return 0;
}
