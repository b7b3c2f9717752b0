// The login accounting history (wtmp), read from the newest record to the oldest.
//
// Contract:
//  1. WalkLoginHistory calls `visit` for each record, newest first, until `visit` returns
//     false or the history ends; it returns false (without calling `visit`) when the history
//     cannot be opened.
//  2. Record types are the platform's: 2 boot time, 7 user process (a log-in), 8 dead process
//     (a log-out), 11 shutdown time; other types are passed on as they are.
//  3. The platform's history cursor is process-wide: callers serialise whole walks (UtmpxUtils
//     holds one lock for all of its instances). `visit` must not start another walk.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "macos/utils/timePoint.h"

namespace telemetry::macos {

struct LoginRecord {
  std::string user;
  std::string line;
  int type = 0;
  int64_t seconds = 0;
  int64_t microseconds = 0;
};

inline constexpr int kLoginRecordBootTime = 2;
inline constexpr int kLoginRecordUserProcess = 7;
inline constexpr int kLoginRecordDeadProcess = 8;
inline constexpr int kLoginRecordShutdownTime = 11;

bool WalkLoginHistory(const std::function<bool(const LoginRecord&)>& visit);

// The one lock of rule 3, held for each whole walk by every caller of this process.
inline std::mutex& LoginHistoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// The time of the newest record that `matches` accepts, cut to whole milliseconds; the epoch
// when there is none or the history cannot be read. Takes LoginHistoryMutex.
inline SystemTimePoint NewestLoginRecordTime(
    const std::function<bool(const LoginRecord&)>& matches) {
  std::lock_guard lock(LoginHistoryMutex());
  SystemTimePoint found{};
  WalkLoginHistory([&](const LoginRecord& record) {
    if (!matches(record)) {
      return true;
    }
    found = ToMillisecondTimePoint(record.seconds, record.microseconds);
    return false;
  });
  return found;
}

}  // namespace telemetry::macos
