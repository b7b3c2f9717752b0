// Free space of the fixed disks.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "systemInfo/macos/systemInfoProviders.h"

namespace telemetry::macos {

namespace {

constexpr double kBytesPerMB = 1048576.0;

double RoundTo2(double value) { return std::round(value * 100.0) / 100.0; }

std::string_view LastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

}  // namespace

quelt::PlatformString GenerateDeviceNameFromDevicePath(std::string_view path) {
  // "/dev/disk", then lower-case letters and digits ending in a digit; the whole disk is
  // "disk" and the digits that follow it at once. Plain matching: a mount's source text may be
  // a user's.
  constexpr std::string_view kPrefix = "/dev/disk";
  if (!path.starts_with(kPrefix)) {
    return {};
  }
  const std::string_view rest = path.substr(kPrefix.size());
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (rest.empty() || !isDigit(rest.back()) ||
      !std::all_of(rest.begin(), rest.end(), [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); })) {
    return {};
  }
  const size_t digits = std::find_if_not(rest.begin(), rest.end(), isDigit) - rest.begin();
  return quelt::PlatformString(LastComponent(path.substr(0, kPrefix.size() + digits)));
}

DiskInfo ComputeDiskInfo(const std::vector<FileSystemInfo>& fileSystems, const MediaMap& media,
                         const std::shared_ptr<quelt::log::Logger>& logger) {
  uint64_t total = 0;
  uint64_t used = 0;
  std::set<quelt::PlatformString> countedDisks;
  std::set<quelt::PlatformString> countedVolumes;

  for (const FileSystemInfo& fileSystem : fileSystems) {
    const quelt::PlatformString device(LastComponent(fileSystem.mountedFrom));
    if (Lower(fileSystem.fileSystemType) != "apfs") {
      const auto medium = media.find(device);
      if (medium != media.end() && !medium->second.removable && !medium->second.ejectable) {
        total += fileSystem.totalBytes;
        used += fileSystem.usedBytes;
      }
      continue;
    }

    const quelt::PlatformString disk = GenerateDeviceNameFromDevicePath(fileSystem.mountedFrom);
    const auto container = disk.empty() ? media.end() : media.find(disk);
    if (container == media.end() || !container->second.whole || container->second.removable ||
        container->second.ejectable) {
      continue;
    }
    // Every volume of an APFS container shares its space: the container counts once.
    if (countedDisks.insert(disk).second) {
      total += static_cast<uint64_t>(std::max<int64_t>(container->second.size, 0));
    }
    if (countedVolumes.count(fileSystem.mountedFrom) != 0) {
      continue;
    }
    const auto volume = media.find(device);
    const quelt::PlatformString group =
        volume != media.end() ? volume->second.volumeGroupMountedFrom : quelt::PlatformString();
    if (!group.empty()) {
      // The system and data volumes of one group share their used space.
      if (!countedVolumes.insert(group).second) {
        continue;
      }
    }
    countedVolumes.insert(fileSystem.mountedFrom);
    used += fileSystem.usedBytes;
  }

  if (total == 0) {
    QUELT_LOG_ERROR(logger, "Could not determine total diskspace available.");
    return {};
  }
  if (used > total) {
    QUELT_LOG_ERROR(logger, "Used disk space greater than total available disk space.");
    return {};
  }
  const double free = static_cast<double>(total - used);
  DiskInfo info;
  info.freeSpaceMB = RoundTo2(free / kBytesPerMB);
  info.freeSpacePercent = RoundTo2(free / static_cast<double>(total) * 100.0);
  return info;
}

DiskInfo GetDiskInfo(const std::shared_ptr<quelt::log::Logger>& logger) {
  return ComputeDiskInfo(FileSystemInfoProvider::GetFileSystemInfo(),
                         MediaDeviceInfoProvider::GetMediaDeviceInfo(), logger);
}

}  // namespace telemetry::macos
