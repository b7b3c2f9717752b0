// The login accounting history (wtmp) and the failed-login records (btmp) of a test's private
// root: records written in the platform's binary form at the built-in paths under the root,
// oldest first, as the system appends them. For tests and benchmarks only.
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
  int pid = 0;
  std::string host = {};
};

inline constexpr int kBootRecord = 2;
inline constexpr int kLoginRecord = 7;
inline constexpr int kLogoutRecord = 8;
inline constexpr int kShutdownRecord = 11;
// The type Linux's password-checking programs give a failed log-on.
inline constexpr int kFailedLoginRecord = 6;

// Replaces the history under `root` with `records`.
void WriteLoginHistory(const std::string& root, const std::vector<LoginHistoryRecord>& records);
// Adds `records` after those already there.
void AppendLoginHistory(const std::string& root, const std::vector<LoginHistoryRecord>& records);
// Adds `records` to the failed-login records under `root`, as one write.
void AppendFailedLogins(const std::string& root, const std::vector<LoginHistoryRecord>& records);

}  // namespace telemetry::testing
