#include "AssetEvents/assetInfoProvider.h"

#include <nlohmann/json.hpp>

#include "Common/Logger.h"
#include "Common/osInfo.h"
#include "Common/systemQueries.h"
#include "DevicePerfEvents/diskSpaceUtils.h"
#include "base/fixedPath.h"

namespace Pelmora {

AssetInfoProvider::AssetInfoProvider(
    std::shared_ptr<ICommandRunner> commandRunner,
    std::shared_ptr<IMediaDevicePerfInfoProvider> mediaInfoProvider,
    std::shared_ptr<IFileSystemPerfInfoProvider> fileSystemInfoProvider)
    : m_commandRunner(std::move(commandRunner)),
      m_mediaInfoProvider(std::move(mediaInfoProvider)),
      m_fileSystemInfoProvider(std::move(fileSystemInfoProvider)) {}

std::optional<std::string> AssetInfoProvider::firmwareVersion(std::string_view output) {
  const nlohmann::json document = nlohmann::json::parse(output, nullptr, false);
  if (document.is_discarded()) {
    Logger::logError("Error: Exception happened when parsing hardware info.");
    return std::nullopt;
  }
  const nlohmann::json* first = nullptr;
  if (document.is_object()) {
    const auto hardware = document.find(hardwareKey);
    if (hardware != document.end() && hardware->is_array() && !hardware->empty() &&
        hardware->front().is_object()) {
      first = &hardware->front();
    }
  }
  if (first == nullptr) {
    Logger::logDebug("Failed to parse hardware info.");
    return std::nullopt;
  }
  const char* key = first->contains(firmwareKey) ? firmwareKey : efiBootRomKey;
  const auto value = first->find(key);
  if (first->empty() || value == first->end() || !value->is_string()) {
    Logger::logDebug("Hardware info does not contain firmware version.");
    return std::nullopt;
  }
  return value->get<std::string>();
}

AssetInfo AssetInfoProvider::getAssertInfo() {
  AssetInfo info;
  if (const auto cpuMemory = DeviceInfoUtils::getCPUMemInfo()) {
    if (!cpuMemory->first.empty()) {
      info.systemType = cpuMemory->first;
    }
    if (cpuMemory->second != 0) {
      info.memoryBytes = cpuMemory->second;
    }
  }
  if (const auto name = DeviceInfoUtils::getCPUName()) {
    info.processor = *name;
  }
  if (const auto zone = system::timeZoneAbbreviation()) {
    info.timeZone = *zone;
  }

  const bool ran = m_commandRunner->run(quelt::FixedPath(commandCommon), m_hardwareArgsCommon);
  if (!ran || !m_commandRunner->stdOut()) {
    Logger::logError("Error: Failed to run SystemProfiler.");
  } else if (const auto firmware = firmwareVersion(*m_commandRunner->stdOut())) {
    info.firmwareVersion = *firmware;
  }

  if (const auto space =
          DiskSpaceUtils::getDiskSpaceInfo(*m_mediaInfoProvider, *m_fileSystemInfoProvider)) {
    info.diskFreeSpaceMb = space->freeSpaceMB;
    info.diskFreeSpacePercentage = space->freeSpacePercentage;
  } else {
    Logger::logError("Error getting disk space info");
  }
  return info;
}

}  // namespace Pelmora
