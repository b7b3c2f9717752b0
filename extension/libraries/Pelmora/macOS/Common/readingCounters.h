// Accumulators of readings: LevelCounter turns irregular readings of a level into their
// time-weighted mean, RateCounter readings of an ever-growing total into a rate per second.
//
// Contract:
//  1. Both time their readings on the steady clock (or the clock given to them), so a change of
//     the wall clock neither makes an interval negative nor stretches it.
//  2. LevelCounter::read weighs each reading by the time until the next one (the newest until
//     now) over the whole window since the oldest; none without readings or over an empty
//     window. Equal readings give exactly their value. When `capacity` readings are held, they are compacted into one reading of their
//     mean at the oldest one's time, so the mean still covers the whole window.
//  3. RateCounter is empty, started (a first total; read gives none) or measuring (a start and
//     an end; read gives (end − start) / seconds). A total below the start restarts it at that
//     total. sample() reads and, on a rate, makes the end the next start.
//  4. LevelCounter::keepNewest drops every reading but the newest, so that the next read covers
//     the time from that reading on; clear drops them all.
//  5. No lock: each counter is used from its owner's queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace Pelmora {

struct SampleValue {
  double value = 0;
  double interval = 0;  // seconds
};

using CounterClock = std::chrono::steady_clock;
using CounterTime = CounterClock::time_point;
using CounterNow = std::function<CounterTime()>;

class LevelCounter {
 public:
  explicit LevelCounter(int capacity, CounterNow now = CounterClock::now);

  void append(double value);
  std::optional<SampleValue> read() const;
  bool hasReadings() const { return !m_readings.empty(); }
  void keepNewest();
  void clear() { m_readings.clear(); }

 private:
  struct Reading {
    double value;
    CounterTime time;
  };

  int m_capacity;
  CounterNow m_now;
  std::vector<Reading> m_readings;
};

class RateCounter {
 public:
  explicit RateCounter(CounterNow now = CounterClock::now);

  void update(uint64_t value);
  std::optional<SampleValue> read() const;
  std::optional<SampleValue> sample();
  void reset();

 private:
  CounterNow m_now;
  uint64_t m_rn0 = 0;
  uint64_t m_rn1 = 0;
  std::optional<CounterTime> m_rd0;
  std::optional<CounterTime> m_rd1;
};

}  // namespace Pelmora
