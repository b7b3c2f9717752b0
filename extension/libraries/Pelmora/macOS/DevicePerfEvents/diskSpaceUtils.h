// The free space of the device's internal, non-removable volumes, in megabytes and as a share
// of their capacity, from the media and file-system sources (diskSourceProviders.h).
//
// Contract:
//  1. An APFS container counts once, by the size of its whole disk, with the used space of its
//     volumes, each volume group once (the first member met marks the group). Another file
//     system counts with its own total and used space when a media object of its device's name
//     exists. Removable and ejectable media count nothing; nor do file systems whose device
//     matches no media object (network and virtual ones).
//  2. None when either source fails (it has logged) or nothing counts ("Could not determine
//     total diskspace available."); (0, 0) with three lines when more is used than there is.
//  3. A device path that is no URL is passed over with "invalid device name <path>" on standard
//     output. Sums saturate at the largest 64-bit number.
//  4. No state; any thread; the sources are called on the caller's thread.
#pragma once

#include <optional>

#include "DevicePerfEvents/diskSourceProviders.h"

namespace Pelmora {

struct DiskSpaceInfo {
  double freeSpaceMB = 0;
  float freeSpacePercentage = 0;
};

class DiskSpaceUtils {
 public:
  static std::optional<DiskSpaceInfo> getDiskSpaceInfo(
      IMediaDevicePerfInfoProvider& mediaInfoProvider,
      IFileSystemPerfInfoProvider& fileSystemInfoProvider);

  // The last path component of a device path read as a URL ("disk3s1" for "/dev/disk3s1");
  // none when the text is no URL.
  static std::optional<std::string> lastPathComponent(const std::string& devicePath);
};

}  // namespace Pelmora
