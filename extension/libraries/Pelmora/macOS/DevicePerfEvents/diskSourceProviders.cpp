/*
 * Turns raw I/O Registry dictionaries and the system's mount list into plain value structs. The
 * two registry providers share one pattern: search by class name, give up with none if the search
 * fails, then convert entry by entry, dropping an unreadable entry without failing the rest. The
 * file-system provider instead calls the listing function held in m_listing, so another source can
 * be put in its place. Results hold their own strings and numbers and do not refer back to the
 * registry dictionaries they were read from.
 */
#include "DevicePerfEvents/diskSourceProviders.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Common/Logger.h"
#include "Common/process.h"
#include "Common/textHelpers.h"
#include "DevicePerfEvents/registryEntries.h"
#include "DevicePerfEvents/rounding.h"

namespace Pelmora {

namespace {

using Key = IORegistry::entry;

const char* K(Key key) { return IORegistry::text(key); }

// A statistic as an unsigned number: 0 when it is missing, of another type or negative.
uint64_t Statistic(CFDictionaryRef statistics, Key key) {
  const std::optional<int64_t> value = registry::integer(statistics, K(key));
  return value && *value > 0 ? static_cast<uint64_t>(*value) : 0;
}

// On overflow the wrapped product is discarded for UINT64_MAX; otherwise a huge block size or
// count could show up as a small file system.
uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace

BlockDevicePerfInfoProvider::BlockDevicePerfInfoProvider(
    std::shared_ptr<IIORegistrySearching> ioRegistry)
    : m_ioRegistry(std::move(ioRegistry)) {}

std::optional<std::vector<BlockDevicePerfInfo>> BlockDevicePerfInfoProvider::tryGetPerfInfo() {
  const std::optional<std::vector<PropertyDictionary>> entries =
      registry::searchProperties(*m_ioRegistry, K(Key::ioBlockStorageDriver));
  if (!entries) {
    Logger::logError("Could not fetch IOBlockStorageDriver info.");
    return std::nullopt;
  }
  std::vector<BlockDevicePerfInfo> drivers;
  for (const PropertyDictionary& entry : *entries) {
    const std::optional<std::string> ioClass = registry::text(entry.get(), K(Key::ioClass));
    const CFDictionaryRef statistics = registry::dictionary(entry.get(), K(Key::statistics));
    // Both class names are lowered so that letter case cannot reject a driver. The key check comes
    // before the Statistic calls, which look values up by text key.
    if (!ioClass || Lower(*ioClass) != Lower(K(Key::ioBlockStorageDriver)) ||
        statistics == nullptr || !isTextKeyedDictionary(statistics)) {
      Logger::logError("Could not read statistics info from IOBlockStorageDriver.");
      continue;
    }
    BlockDevicePerfInfo driver;
    driver.readDuration = Statistic(statistics, Key::totalTimeRead);
    driver.writeDuration = Statistic(statistics, Key::totalTimeWrite);
    // Statistic turns missing, negative and wrongly typed values into 0, so those are dropped here
    // as well. One zero is enough: a read time of 500 with a write time of 0 leaves the driver
    // out. The counts and byte totals read below may be 0.
    if (driver.readDuration == 0 || driver.writeDuration == 0) {
      continue;
    }
    driver.readCount = Statistic(statistics, Key::operationsRead);
    driver.readBytes = Statistic(statistics, Key::bytesRead);
    driver.writeCount = Statistic(statistics, Key::operationsWrite);
    driver.writeBytes = Statistic(statistics, Key::bytesWrite);
    drivers.push_back(driver);
  }
  return drivers;
}

MediaDevicePerfInfoProvider::MediaDevicePerfInfoProvider(
    std::shared_ptr<IIORegistrySearching> ioRegistry)
    : m_ioRegistry(std::move(ioRegistry)) {}

std::optional<std::vector<MediaDevicePerfInfo>> MediaDevicePerfInfoProvider::tryGetPerfInfo() {
  const std::optional<std::vector<PropertyDictionary>> entries =
      registry::searchProperties(*m_ioRegistry, K(Key::ioMedia));
  if (!entries) {
    Logger::logError("Could not fetch IOMedia info.");
    return std::nullopt;
  }
  std::vector<MediaDevicePerfInfo> media;
  for (const PropertyDictionary& entry : *entries) {
    const CFDictionaryRef properties = entry.get();
    const std::optional<std::string> name = registry::text(properties, K(Key::bsdName));
    const std::optional<bool> whole = registry::boolean(properties, K(Key::whole));
    const std::optional<bool> leaf = registry::boolean(properties, K(Key::leaf));
    const std::optional<bool> ejectable = registry::boolean(properties, K(Key::ejectable));
    const std::optional<bool> removable = registry::boolean(properties, K(Key::removable));
    const std::optional<int64_t> size = registry::integer(properties, K(Key::size));
    // This tests presence, not value: a medium whose "Whole" is false or whose "Size" is 0 passes.
    if (!name || !whole || !leaf || !ejectable || !removable || !size) {
      Logger::logError("Could not read required device info from IOMedia registry.");
      continue;
    }
    MediaDevicePerfInfo medium;
    medium.bsdName = *name;
    medium.isWhole = *whole;
    medium.isLeaf = *leaf;
    medium.isEjectable = *ejectable;
    medium.isRemovable = *removable;
    medium.size = static_cast<uint64_t>(*size);
    // Not part of the required set, so a medium without it is kept. getDiskSpaceInfo uses the
    // value to avoid counting a volume group twice.
    medium.volGroupMntPath = registry::text(properties, K(Key::volGroupMntFromName));
    media.push_back(std::move(medium));
  }
  return media;
}

FileSystemPerfInfoProvider::FileSystemPerfInfoProvider()
    : m_listing(system::mountedFileSystems) {}

// The listing is stored, not run; tryGetPerfInfo calls it anew each time, so whatever it captures
// must live as long as the provider.
FileSystemPerfInfoProvider::FileSystemPerfInfoProvider(Listing listing)
    : m_listing(std::move(listing)) {}

std::optional<std::vector<FileSystemPerfInfo>> FileSystemPerfInfoProvider::tryGetPerfInfo() {
  const auto listed = m_listing();
  if (!listed) {
    Logger::logError("Error: getfsstat returned %d. errno: %d", listed.error().returned,
                     listed.error().error);
    return std::nullopt;
  }
  std::vector<FileSystemPerfInfo> systems;
  for (const system::MountedFileSystem& mounted : *listed) {
    // The set holds upper-case names, so the type is raised before the lookup: "devfs" becomes
    // "DEVFS" and is found. A lower-case name added to the set would never match.
    if (m_excludedTypes.count(Upper(mounted.type)) != 0) {
      continue;
    }
    FileSystemPerfInfo info;
    info.type = mounted.type;
    info.devicePath = mounted.mountedFrom;
    // For example, 4096-byte blocks times 244190646 blocks give 1000204886016 bytes.
    info.totalBytes = SaturatingProduct(mounted.blockSize, mounted.totalBlocks);
    info.usedBytes = getUsedSpace(FileSystemStatus{mounted.blockSize, mounted.totalBlocks,
                                                   mounted.freeBlocks, mounted.mountedOn});
    log(mounted.type, mounted.mountedOn, mounted.mountedFrom, info.usedBytes, info.totalBytes);
    systems.push_back(std::move(info));
  }
  return systems;
}

void FileSystemPerfInfoProvider::log(const std::string& type, const std::string& mountedOn,
                                     const std::string& mountedFrom, uint64_t usedBytes,
                                     uint64_t totalBytes) {
  // Dividing as doubles keeps the fraction for rounding: 1572864 bytes become 1.5.
  constexpr double kMegabyte = 1048576.0;
  const nlohmann::json map = {
      {"f_fstypename", type},
      {"f_mntonname", mountedOn},
      {"f_mntfromname", mountedFrom},
      {"used bytes (MB)", roundToTwoDecimals(static_cast<double>(usedBytes) / kMegabyte)},
      {"total bytes (MB)", roundToTwoDecimals(static_cast<double>(totalBytes) / kMegabyte)},
  };
  // With the library's default strict handler, dump throws on text that is not valid UTF-8. Mount
  // names come from outside, so bad bytes are replaced instead and a debug line cannot abort the
  // listing.
  Logger::shared().log(LogLevel::debug,
                       map.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace Pelmora
