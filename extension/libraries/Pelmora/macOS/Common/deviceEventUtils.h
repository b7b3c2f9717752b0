// When the computer last booted and when it was last shut down, from the login accounting
// records (wtmp), newest first.
//
// Contract:
//  1. The result is set to 0 first; the newest record of the wanted kind gives seconds × 1000 +
//     microseconds / 1000. The answer is true when such a record exists and its time is not 0.
//  2. A record whose time is negative or does not fit in 63 bits of milliseconds counts as time 0:
//     the answer is false and the result stays 0.
//  3. Nothing is logged. The class has no state; the platform's record cursor is process-wide,
//     so walks are serialised by one lock of the module.
#pragma once

#include <cstdint>

namespace Pelmora {

class DeviceEventUtils {
 public:
  static bool getBootTime(uint64_t* result);
  static bool getShutdownTime(uint64_t* result);

  // The newest record of the platform's type (2 boot, 11 shutdown): its seconds and
  // microseconds, or false.
  static bool newestRecordTime(int type, int64_t* seconds, int64_t* microseconds);
};

}  // namespace Pelmora
