// The login accounting history (wtmp) of a test's private root: records written in the
// platform's binary form at the built-in path under the root, oldest first, as the system
// appends them. For tests and benchmarks only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace telemetry::testing {

struct LoginHistoryRecord {
  // kBootRecord, kLoginRecord, kLogoutRecord, kShutdownRecord, or another of the platform's types
  int type = 0;
  std::string user;
  std::string line;  // "console" for the console
  int64_t seconds = 0;
  int64_t microseconds = 0;
};

inline constexpr int kBootRecord = 2;
inline constexpr int kLoginRecord = 7;
inline constexpr int kLogoutRecord = 8;
inline constexpr int kShutdownRecord = 11;

// Replaces the history under `root` with `records`.
void WriteLoginHistory(const std::string& root, const std::vector<LoginHistoryRecord>& records);
// Adds `records` after those already there.
void AppendLoginHistory(const std::string& root, const std::vector<LoginHistoryRecord>& records);

}  // namespace telemetry::testing
