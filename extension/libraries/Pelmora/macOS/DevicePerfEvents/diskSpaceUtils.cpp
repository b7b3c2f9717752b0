/*
 * Joins mounted file systems to registry media by device name and adds up used and total bytes.
 * getDiskSpaceInfo reads the media first, then the file systems, and uses lastPathComponent to
 * turn a mount's device path into the name to look up. APFS volumes share the capacity of their
 * disk, so two sets remember which disks and volumes have been added; other file systems bring
 * their own capacity. The totals stay in bytes until the end, where they become megabytes and a
 * percentage.
 */
#include "DevicePerfEvents/diskSpaceUtils.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "Common/Logger.h"
#include "Common/commonUtils.h"
#include "Common/textHelpers.h"
#include "DevicePerfEvents/rounding.h"

namespace Pelmora {

namespace {

uint64_t SaturatingSum(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The characters a URL may hold as they stand (RFC 3986), "%" with two hex digits aside.
bool UrlCharacter(unsigned char c) {
  // std::isalnum is undefined for negative values other than EOF, which is why callers must pass
  // an unsigned char.
  if (std::isalnum(c)) {
    return true;
  }
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#': case '[':
    case ']': case '@': case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Gives 0 to 15, or -1 for a character that is no hex digit; 'F' gives 'F' - 'A' + 10 = 15.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both numbers are bytes. A capacity still at 0 after the loop means that nothing counted.
struct Totals {
  uint64_t used = 0;
  uint64_t capacity = 0;
};

}  // namespace

std::optional<std::string> DiskSpaceUtils::lastPathComponent(const std::string& devicePath) {
  if (devicePath.empty()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < devicePath.size(); ++i) {
    const auto c = static_cast<unsigned char>(devicePath[i]);
    if (c == '%') {
      // Two hex digits must follow, so "%4" at the end of the text is refused. The digits are then
      // passed over by the loop as ordinary alphanumeric characters.
      if (i + 2 >= devicePath.size() || HexDigit(devicePath[i + 1]) < 0 ||
          HexDigit(devicePath[i + 2]) < 0) {
        return std::nullopt;
      }
      continue;
    }
    if (!UrlCharacter(c)) {
      return std::nullopt;
    }
  }
  // Past a scheme ("smb:") and an authority ("//server"), up to a query or fragment.
  std::string_view rest(devicePath);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t colon = rest.find(':');
  // A colon ends a scheme only if the text starts with a letter and no slash comes before the
  // colon, so "/dev/a:b" keeps its colon as part of the path.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
      rest.substr(0, colon).find('/') == std::string_view::npos) {
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  }
  // Trailing slashes go so that "/dev/disk3s1/" still ends in "disk3s1"; one character is always
  // left, so "/" stays "/".
  while (rest.size() > 1 && rest.back() == '/') {
    rest.remove_suffix(1);
  }
  const size_t slash = rest.find_last_of('/');
  std::string_view last = slash == std::string_view::npos || rest.size() == 1
                              ? rest
                              : rest.substr(slash + 1);
  // Decoding comes after the split so that an escaped slash ("%2F") stays inside the component.
  // The digits need no second check: the first pass proved them, and the cuts fall on characters
  // that are not hex digits, so no escape is split.
  std::string decoded;
  for (size_t i = 0; i < last.size(); ++i) {
    if (last[i] == '%') {
      decoded.push_back(static_cast<char>(HexDigit(last[i + 1]) * 16 + HexDigit(last[i + 2])));
      i += 2;
    } else {
      decoded.push_back(last[i]);
    }
  }
  return decoded;
}

std::optional<DiskSpaceInfo> DiskSpaceUtils::getDiskSpaceInfo(
    IMediaDevicePerfInfoProvider& mediaInfoProvider,
    IFileSystemPerfInfoProvider& fileSystemInfoProvider) {
  const std::optional<std::vector<MediaDevicePerfInfo>> media =
      mediaInfoProvider.tryGetPerfInfo();
  if (!media) {
    return std::nullopt;
  }
  const std::optional<std::vector<FileSystemPerfInfo>> fileSystems =
      fileSystemInfoProvider.tryGetPerfInfo();
  if (!fileSystems) {
    return std::nullopt;
  }
  // If two media share a name, the later one replaces the earlier.
  std::map<std::string, MediaDevicePerfInfo> byName;
  for (const MediaDevicePerfInfo& medium : *media) {
    byName[medium.bsdName] = medium;
  }

  Totals totals;
  std::set<std::string> countedDisks;
  std::set<std::string> countedVolumes;
  for (const FileSystemPerfInfo& fileSystem : *fileSystems) {
    const std::optional<std::string> last = lastPathComponent(fileSystem.devicePath);
    if (!last) {
      std::fputs(("invalid device name " + fileSystem.devicePath + "\n").c_str(), stdout);
      std::fflush(stdout);
      continue;
    }
    if (Lower(fileSystem.type) == "apfs") {
      const std::optional<std::string> diskName = CommonUtils::deviceName(fileSystem.devicePath);
      if (!diskName) {
        continue;
      }
      const auto disk = byName.find(*diskName);
      // The name from deviceName must belong to a whole disk, since its size stands for the
      // capacity shared by the APFS volumes on it.
      if (disk == byName.end() || !disk->second.isWhole || disk->second.isRemovable ||
          disk->second.isEjectable) {
        continue;
      }
      // insert reports true just the first time, so three volumes on one disk add its size once
      // while each may still add its used space.
      if (countedDisks.insert(*diskName).second) {
        totals.capacity = SaturatingSum(totals.capacity, disk->second.size);
      }
      if (countedVolumes.count(fileSystem.devicePath) != 0) {
        continue;
      }
      // countedVolumes holds device paths and group paths together. If two volumes carry the same
      // group path, the first inserts it and counts, and the second fails to insert and is
      // skipped. A file system mounted from that very path is also skipped, whichever of the two
      // comes first.
      if (const auto volume = byName.find(*last);
          volume != byName.end() && volume->second.volGroupMntPath) {
        if (!countedVolumes.insert(*volume->second.volGroupMntPath).second) {
          continue;
        }
      }
      countedVolumes.insert(fileSystem.devicePath);
      totals.used = SaturatingSum(totals.used, fileSystem.usedBytes);
      continue;
    }
    // Here the partition itself is looked up, so the medium need not be a whole disk.
    const auto medium = byName.find(*last);
    if (medium == byName.end() || medium->second.isRemovable || medium->second.isEjectable) {
      continue;
    }
    totals.used = SaturatingSum(totals.used, fileSystem.usedBytes);
    totals.capacity = SaturatingSum(totals.capacity, fileSystem.totalBytes);
  }

  // Returning here also keeps the percentage below from dividing by zero.
  if (totals.capacity == 0) {
    Logger::logError("Could not determine total diskspace available.");
    return std::nullopt;
  }
  // Without this test the unsigned subtraction below would wrap round to an enormous free space.
  if (totals.used > totals.capacity) {
    Logger::logError("Used disk space greater than total available disk space");
    Logger::logError("Setting disk free space to 0 MB");
    Logger::logError("Setting disk free space percent to 0%%");
    return DiskSpaceInfo{0, 0};
  }
  const uint64_t free = totals.capacity - totals.used;
  DiskSpaceInfo info;
  info.freeSpaceMB = roundToTwoDecimals(static_cast<double>(free) / 1048576.0);
  // Both sides become float before the division, as integer division would give 0 for a partly
  // used disk. With 4194304 bytes of capacity and 1048576 used, 3145728 are free: 3 MB and 75
  // percent.
  info.freeSpacePercentage = roundToTwoDecimals(static_cast<float>(free) /
                                                static_cast<float>(totals.capacity) * 100.0f);
  return info;
}

}  // namespace Pelmora
