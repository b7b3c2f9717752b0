// The firmware version from the hardware profile tool's JSON report.
#include <nlohmann/json.hpp>

#include "base/fixedPath.h"
#include "systemInfo/macos/systemInfoProviders.h"
#include "commandRunner/commandRunner.h"

namespace telemetry::macos {

namespace {

constexpr const char* kUnknown = "Unknown";

}  // namespace

quelt::PlatformString ParseFirmwareVersion(std::string_view output) {
  const nlohmann::json document = nlohmann::json::parse(output, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return kUnknown;
  }
  const auto hardware = document.find("SPHardwareDataType");
  if (hardware == document.end() || !hardware->is_array() || hardware->empty() ||
      !hardware->front().is_object()) {
    return kUnknown;
  }
  const nlohmann::json& first = hardware->front();
  for (const char* key : {"system_firmware_version", "boot_rom_version"}) {
    const auto value = first.find(key);
    if (value != first.end() && value->is_string()) {
      return quelt::PlatformString(value->get<std::string>());
    }
  }
  return kUnknown;
}

quelt::PlatformString GetFirmwareVersion() {
  const auto result = CommandRunner::Run({quelt::FixedPath(kSystemProfilerPath),
                                          "SPHardwareDataType", "-json", "-detailLevel", "full"});
  if (!result || result->exitCode != 0) {
    return kUnknown;
  }
  return ParseFirmwareVersion(result->output);
}

}  // namespace telemetry::macos
