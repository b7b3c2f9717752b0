// The login accounting records (wtmp), newest first: the boot and shutdown times and the
// console users come from them.
//
// Contract:
//  1. walkLoginRecords calls `visit` for each record, from the newest to the oldest, until
//     `visit` returns false or the records end; it returns false (without calling `visit`)
//     when the records cannot be opened. Where the platform's records can lack the current
//     boot (Linux rotates them), a walk that found no boot record ends with one of the boot
//     time the kernel keeps, when it can be read.
//  2. Types are the platform's: 2 boot time, 7 user process (a log-in), 8 dead process (a
//     log-out), 11 shutdown time; others are passed on as they are. User name and line are
//     taken up to their NUL.
//  3. Any thread. The platform's record cursor is process-wide, so walks there are serialised
//     by one lock of the module; `visit` must not start another walk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Pelmora {

struct LoginRecord {
  int type = 0;
  std::string user;
  std::string line;
  int64_t seconds = 0;
  int64_t microseconds = 0;
};

inline constexpr int kLoginRecordBootTime = 2;
inline constexpr int kLoginRecordUserProcess = 7;
inline constexpr int kLoginRecordDeadProcess = 8;
inline constexpr int kLoginRecordShutdownTime = 11;

bool walkLoginRecords(const std::function<bool(const LoginRecord&)>& visit);

}  // namespace Pelmora
