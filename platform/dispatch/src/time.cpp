// dispatch_time_t: uptime values are CLOCK_MONOTONIC nanoseconds (below
// 2^63); wall-clock values are the negated nanoseconds since the epoch, so
// that their top bit is set; 0 is now and ~0 is forever.
#include <limits>

#include "internal.h"

namespace dispatch_impl {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Adds without wrapping; the result is clamped to [1, kMax].
int64_t AddClamped(int64_t base, int64_t delta) {
  int64_t sum;
  if (__builtin_add_overflow(base, delta, &sum)) {
    return delta > 0 ? kMax : 1;
  }
  return sum < 1 ? 1 : sum;
}

dispatch_time_t EncodeWall(int64_t ns) {
  // -1 would read as FOREVER; a time that far back is "long past" anyway.
  if (ns < 2) {
    ns = 2;
  }
  if (ns == kMax) {
    return DISPATCH_TIME_FOREVER;
  }
  return static_cast<dispatch_time_t>(-ns);
}

}  // namespace

int64_t ClockNow(TimerClock clock) {
  timespec ts;
  clock_gettime(clock == TimerClock::kUptime ? CLOCK_MONOTONIC : CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Deadline DecodeTime(dispatch_time_t time) {
  if (time == DISPATCH_TIME_NOW) {
    return {Deadline::kNow, TimerClock::kUptime, 0};
  }
  if (time == DISPATCH_TIME_FOREVER) {
    return {Deadline::kForever, TimerClock::kUptime, 0};
  }
  auto value = static_cast<int64_t>(time);
  if (value < 0) {
    return {Deadline::kAt, TimerClock::kWall, -value};
  }
  return {Deadline::kAt, TimerClock::kUptime, value};
}

}  // namespace dispatch_impl

using namespace dispatch_impl;

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) {
    return DISPATCH_TIME_FOREVER;
  }
  Deadline base = DecodeTime(when);
  if (base.kind == Deadline::kNow) {
    base.ns = ClockNow(TimerClock::kUptime);
  }
  int64_t ns = AddClamped(base.ns, delta);
  if (base.clock == TimerClock::kWall) {
    return EncodeWall(ns);
  }
  return ns == kMax ? DISPATCH_TIME_FOREVER : static_cast<dispatch_time_t>(ns);
}

dispatch_time_t dispatch_walltime(const struct timespec* when, int64_t delta) {
  int64_t base;
  if (when) {
    int64_t seconds;
    if (__builtin_mul_overflow(static_cast<int64_t>(when->tv_sec), int64_t{1000000000}, &seconds)) {
      seconds = when->tv_sec > 0 ? kMax : 1;
    }
    base = AddClamped(seconds, when->tv_nsec);
  } else {
    base = ClockNow(TimerClock::kWall);
  }
  return EncodeWall(AddClamped(base, delta));
}
