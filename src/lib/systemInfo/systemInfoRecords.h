// Records that the system information hands out on demand.
#pragma once

#include <chrono>

#include "base/platformString.h"

namespace telemetry {

struct BiosInfo {
  // The firmware version; "Unknown" when it cannot be read.
  quelt::PlatformString version;
  // When the firmware was released. Never read here: it holds the smallest time point, which
  // consumers treat as absent.
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::time_point::min();
};

struct DiskInfo {
  double freeSpaceMB = 0;       // free space of the fixed disks, MB of 1,048,576 bytes
  double freeSpacePercent = 0;  // free space as a percentage of the total
};

}  // namespace telemetry
