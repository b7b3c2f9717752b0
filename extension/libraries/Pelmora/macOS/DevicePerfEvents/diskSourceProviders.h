// The disk sources of the device-performance and asset data: the block-storage drivers'
// statistics and the media objects from the registry, and the mounted file systems.
//
// Contract:
//  1. Each tryGetPerfInfo reads the platform afresh. None means the source failed (logged at
//     error level); an empty list means it answered and found nothing.
//  2. Block devices: "IOBlockStorageDriver" services whose "IOClass" is that name (letter case
//     aside) and that carry a "Statistics" map; one without reading or writing time is left out
//     without a message; other entries (subclasses among them) with "Could not read statistics
//     info from IOBlockStorageDriver.".
//  3. Media: "IOMedia" services with all of "BSD Name", "Whole", "Leaf", "Ejectable",
//     "Removable" and "Size"; others are left out with "Could not read required device info
//     from IOMedia registry.".
//  4. File systems: every mounted one but those of type devfs, autofs and nullfs (letter case
//     aside); sizes in bytes (block size times blocks, the largest 64-bit number where that
//     does not fit), the used space from getUsedSpace. Each is logged at debug level as JSON.
//  5. No state; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/ioRegistry.h"
#include "Common/systemQueries.h"
#include "base/expected.h"

namespace Pelmora {

struct BlockDevicePerfInfo {
  uint64_t readCount = 0;
  uint64_t readBytes = 0;
  uint64_t readDuration = 0;  // nanoseconds
  uint64_t writeCount = 0;
  uint64_t writeBytes = 0;
  uint64_t writeDuration = 0;  // nanoseconds

  bool operator==(const BlockDevicePerfInfo&) const = default;
};

struct MediaDevicePerfInfo {
  std::string bsdName;
  bool isWhole = false;
  bool isLeaf = false;
  bool isEjectable = false;
  bool isRemovable = false;
  uint64_t size = 0;
  std::optional<std::string> volGroupMntPath;

  bool operator==(const MediaDevicePerfInfo&) const = default;
};

struct FileSystemPerfInfo {
  std::string devicePath;
  std::string type;
  uint64_t totalBytes = 0;
  uint64_t usedBytes = 0;

  bool operator==(const FileSystemPerfInfo&) const = default;
};

class IBlockDevicePerfInfoProvider {
 public:
  virtual ~IBlockDevicePerfInfoProvider() = default;
  virtual std::optional<std::vector<BlockDevicePerfInfo>> tryGetPerfInfo() = 0;
};

class IMediaDevicePerfInfoProvider {
 public:
  virtual ~IMediaDevicePerfInfoProvider() = default;
  virtual std::optional<std::vector<MediaDevicePerfInfo>> tryGetPerfInfo() = 0;
};

class IFileSystemPerfInfoProvider {
 public:
  virtual ~IFileSystemPerfInfoProvider() = default;
  virtual std::optional<std::vector<FileSystemPerfInfo>> tryGetPerfInfo() = 0;
};

class BlockDevicePerfInfoProvider : public IBlockDevicePerfInfoProvider {
 public:
  explicit BlockDevicePerfInfoProvider(std::shared_ptr<IIORegistrySearching> ioRegistry);
  std::optional<std::vector<BlockDevicePerfInfo>> tryGetPerfInfo() override;

 private:
  std::shared_ptr<IIORegistrySearching> m_ioRegistry;
};

class MediaDevicePerfInfoProvider : public IMediaDevicePerfInfoProvider {
 public:
  explicit MediaDevicePerfInfoProvider(std::shared_ptr<IIORegistrySearching> ioRegistry);
  std::optional<std::vector<MediaDevicePerfInfo>> tryGetPerfInfo() override;

 private:
  std::shared_ptr<IIORegistrySearching> m_ioRegistry;
};

class FileSystemPerfInfoProvider : public IFileSystemPerfInfoProvider {
 public:
  using Listing = std::function<
      quelt::expected<std::vector<system::MountedFileSystem>, system::MountListingError>()>;

  // Lists the system's mounts (system::mountedFileSystems).
  FileSystemPerfInfoProvider();
  explicit FileSystemPerfInfoProvider(Listing listing);

  std::optional<std::vector<FileSystemPerfInfo>> tryGetPerfInfo() override;

  // The debug line of one file system: its JSON text.
  static void log(const std::string& type, const std::string& mountedOn,
                  const std::string& mountedFrom, uint64_t usedBytes, uint64_t totalBytes);

 private:
  const std::set<std::string> m_excludedTypes{"DEVFS", "AUTOFS", "NULLFS"};
  Listing m_listing;
};

}  // namespace Pelmora
