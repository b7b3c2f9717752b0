// Boot, shutdown, console log-in and log-out times, and the users logged in on the console,
// from the login accounting history (wtmpHistory.h).
//
// Contract:
//  1. Times are cut to whole milliseconds (timePoint.h); the epoch means that no matching
//     record exists, or that the history cannot be read.
//  2. Console log-ins and log-outs are records on a line of the console; user names compare
//     exactly. The console's lines, and whose log-out a record is, are the platform's rule: on
//     macOS the line "console" and the user the log-out names (utmpxUtilsMacos.cpp); on Linux
//     the seat's terminals and displays, and a log-out that names no user ends the newest
//     log-in before it on its line (utmpxUtilsLinux.cpp). The rest is the same on both
//     (utmpxUtils.cpp).
//  3. `GetLoginTime("root")` is the boot time, asked through the virtual `GetBootTime`, so a
//     replacement's boot time is used.
//  4. `GetLoginUsers` starts with "root", then lists, newest first, every console log-in
//     since the newest boot of a user who has no newer console log-out (on its line, on
//     Linux): once per such log-in.
//  5. The class has no state; every call reads the history afresh. The history's cursor is
//     process-wide, so each walk holds one lock shared by all instances: calls from several
//     threads wait for each other, and a subclass must not call these from inside a walk.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/platformString.h"
#include "macos/utils/timePoint.h"

namespace telemetry::macos {

class UtmpxUtils {
 public:
  virtual ~UtmpxUtils() = default;

  virtual SystemTimePoint GetBootTime();
  virtual SystemTimePoint GetShutdownTime();
  virtual SystemTimePoint GetLoginTime(const quelt::PlatformString& user);
  virtual SystemTimePoint GetLogoutTime(const quelt::PlatformString& user);
  virtual std::vector<quelt::PlatformString> GetLoginUsers();

  static SystemTimePoint ConvertToTimePoint(int64_t seconds, int64_t microseconds) {
    return ToMillisecondTimePoint(seconds, microseconds);
  }

 private:
  // The platform's rule: whether a record's line is one of the console's.
  static bool IsConsoleLine(std::string_view line);
};

}  // namespace telemetry::macos
