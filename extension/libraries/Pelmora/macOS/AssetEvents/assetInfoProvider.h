// One snapshot of the computer's asset data: memory size, processor name and type, firmware
// version (from the system profiler's hardware report), time zone and the free space of the
// system volumes.
//
// Contract:
//  1. getAssertInfo builds a snapshot from scratch on every call. A query that fails is logged
//     and leaves its field at its default ("Unknown" texts, 0 numbers); a snapshot is always
//     given.
//  2. The firmware is "/usr/sbin/system_profiler SPHardwareDataType -json -detailLevel full"'s
//     "system_firmware_version" of the first hardware entry, or its "boot_rom_version" when the
//     entry has no firmware version at all (one that is not text does not fall back).
//  3. Called on the asset source's queue; the command runner is this provider's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/commandRunner.h"
#include "DevicePerfEvents/diskSourceProviders.h"

namespace Pelmora {

struct AssetInfo {
  std::string firmwareVersion = "Unknown";
  uint64_t memoryBytes = 0;
  std::string processor = "Unknown";
  std::string systemType = "Unknown";
  std::string timeZone = "Unknown";
  double diskFreeSpaceMb = 0;
  float diskFreeSpacePercentage = 0;
};

class IAssetInfoProvider {
 public:
  virtual ~IAssetInfoProvider() = default;
  virtual AssetInfo getAssertInfo() = 0;
};

class AssetInfoProvider : public IAssetInfoProvider {
 public:
  static constexpr const char* commandCommon = "/usr/sbin/system_profiler";
  static constexpr const char* hardwareKey = "SPHardwareDataType";
  static constexpr const char* firmwareKey = "system_firmware_version";
  static constexpr const char* efiBootRomKey = "boot_rom_version";

  AssetInfoProvider(std::shared_ptr<ICommandRunner> commandRunner,
                    std::shared_ptr<IMediaDevicePerfInfoProvider> mediaInfoProvider,
                    std::shared_ptr<IFileSystemPerfInfoProvider> fileSystemInfoProvider);

  AssetInfo getAssertInfo() override;

  // The firmware version in the tool's JSON output, logged as rule 2's steps say; none when it
  // has none.
  static std::optional<std::string> firmwareVersion(std::string_view output);

 private:
  const std::vector<std::string> m_hardwareArgsCommon{hardwareKey, "-json", "-detailLevel",
                                                      "full"};
  std::shared_ptr<ICommandRunner> m_commandRunner;
  std::shared_ptr<IMediaDevicePerfInfoProvider> m_mediaInfoProvider;
  std::shared_ptr<IFileSystemPerfInfoProvider> m_fileSystemInfoProvider;
};

}  // namespace Pelmora
