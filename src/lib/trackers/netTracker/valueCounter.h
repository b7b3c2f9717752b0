// A bounded list of timed samples of one value (a signal level, a link speed) and the
// time-weighted means the statistics events report.
//
// Contract:
//  1. Samples are stamped on the steady clock (or with the time the caller gives, which must not
//     go back), so a change of the wall clock never makes a span negative.
//  2. `Append` adds a sample; when the list then holds `capacity` samples they are folded into
//     one: their time-weighted mean (each sample weighted by the whole microseconds until the
//     next one, the newest until now, over the whole span since the oldest), cut toward zero to
//     `T` and stamped with the oldest sample's time. So the list never grows beyond its capacity
//     and the fold keeps the window's start.
//  3. `TakePeriodAverage(now)` is the mean over the period from the oldest sample to `now`: 0
//     without samples, the value of a single sample, else the sum of each value weighted by the
//     whole seconds until the next sample (the newest until `now`), divided by the whole seconds
//     of the period. Two or more samples then shrink to the newest one, so that the next period
//     starts from the current value.
//  4. A span too short to weigh by (no whole microsecond for the fold, no whole second for a
//     period) gives the plain mean of the values instead of a division by zero: a counter never
//     produces a NaN or an infinity, and never converts one into an integer.
//  5. No lock: the owner serialises every use.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace telemetry {

template <typename T>
class ValueCounter {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Sample {
    T m_value{};
    TimePoint m_time{};
  };

  static constexpr size_t kDefaultCapacity = 11;

  explicit ValueCounter(size_t capacity = kDefaultCapacity) : m_maxSamples(capacity) {
    m_samples.reserve(m_maxSamples);
  }

  void Append(T value) { Append(value, Clock::now()); }

  // Adds a sample taken at `now`, which also ends the span of a fold.
  void Append(T value, TimePoint now) {
    m_samples.push_back(Sample{value, now});
    if (m_samples.size() >= m_maxSamples) {
      Fold(now);
    }
  }

  double TakePeriodAverage() { return TakePeriodAverage(Clock::now()); }

  double TakePeriodAverage(TimePoint now) {
    if (m_samples.empty()) {
      return 0;
    }
    if (m_samples.size() == 1) {
      return static_cast<double>(m_samples.front().m_value);
    }
    const auto wholeSeconds = [](TimePoint from, TimePoint to) {
      return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
    };
    const double period = wholeSeconds(m_samples.front().m_time, now);
    double average = 0;
    if (period <= 0) {
      average = PlainMean();
    } else {
      for (size_t i = m_samples.size(); i-- > 0;) {
        const TimePoint end = i + 1 < m_samples.size() ? m_samples[i + 1].m_time : now;
        average += (static_cast<double>(m_samples[i].m_value) / period) *
                   wholeSeconds(m_samples[i].m_time, end);
      }
    }
    const Sample newest = m_samples.back();
    m_samples.clear();
    m_samples.push_back(newest);
    return average;
  }

  void Clear() { m_samples.clear(); }
  bool Empty() const { return m_samples.empty(); }
  size_t Size() const { return m_samples.size(); }
  size_t MaxSamples() const { return m_maxSamples; }
  const std::vector<Sample>& Samples() const { return m_samples; }

  // Deep copies keep the reserved capacity.
  ValueCounter(const ValueCounter& other) : m_maxSamples(other.m_maxSamples) {
    m_samples.reserve(m_maxSamples);
    m_samples = other.m_samples;
  }
  ValueCounter& operator=(const ValueCounter& other) {
    m_maxSamples = other.m_maxSamples;
    m_samples.reserve(m_maxSamples);
    m_samples.assign(other.m_samples.begin(), other.m_samples.end());
    return *this;
  }
  ValueCounter(ValueCounter&&) noexcept = default;
  ValueCounter& operator=(ValueCounter&&) noexcept = default;

 private:
  double PlainMean() const {
    double sum = 0;
    for (const Sample& sample : m_samples) {
      sum += static_cast<double>(sample.m_value);
    }
    return sum / static_cast<double>(m_samples.size());
  }

  void Fold(TimePoint now) {
    const auto micros = [](TimePoint from, TimePoint to) {
      return static_cast<double>(
          std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
    };
    const TimePoint start = m_samples.front().m_time;
    const double span = micros(start, now);
    double folded = 0;
    if (span <= 0) {
      folded = PlainMean();
    } else {
      for (size_t i = 0; i < m_samples.size(); ++i) {
        const TimePoint end = i + 1 < m_samples.size() ? m_samples[i + 1].m_time : now;
        folded += static_cast<double>(m_samples[i].m_value) * micros(m_samples[i].m_time, end);
      }
      folded /= span;
    }
    m_samples.clear();
    m_samples.push_back(Sample{static_cast<T>(std::trunc(folded)), start});
  }

  size_t m_maxSamples;
  std::vector<Sample> m_samples;
};

}  // namespace telemetry
