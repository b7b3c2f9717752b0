/*
 * Stores readings with their times and works out means and rates only when asked. LevelCounter
 * sums each level over the time it held; its append calls read to fold a full list into one
 * reading, so both use the same formula. RateCounter needs just two points, and which of its two
 * times are set tells its state.
 */
#include "Common/readingCounters.h"

#include <utility>

namespace Pelmora {

namespace {

double Seconds(CounterTime from, CounterTime to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

LevelCounter::LevelCounter(int capacity, CounterNow now)
    : m_capacity(capacity), m_now(std::move(now)) {}

void LevelCounter::append(double value) {
  m_readings.push_back({value, m_now()});
  if (static_cast<long>(m_readings.size()) >= m_capacity) {
    const double mean = read().value_or(SampleValue{}).value;
    const CounterTime oldest = m_readings.front().time;
    // The mean and the oldest time are taken before this, as both come from the readings being
    // dropped.
    m_readings.clear();
    m_readings.push_back({mean, oldest});
  }
}

std::optional<SampleValue> LevelCounter::read() const {
  if (m_readings.empty()) {
    return std::nullopt;
  }
  const CounterTime now = m_now();
  const auto window = now - m_readings.front().time;
  if (window <= CounterClock::duration::zero()) {
    return std::nullopt;
  }
  // The readings' differences from the newest one, weighted by whole clock ticks and divided
  // once: equal readings give exactly their value (a mean of 80 read as 79.99999 would become
  // 79 in a record's integer field).
  const double newest = m_readings.back().value;
  // With 10 at 0 s, 20 at 1 s and a read at 2 s, the newest adds 0 and the older one −10 × 1 s;
  // −10 / 2 gives −5, so the mean is 15.
  double weighted = 0;
  CounterTime end = now;
  for (auto reading = m_readings.rbegin(); reading != m_readings.rend(); ++reading) {
    weighted += (reading->value - newest) * static_cast<double>((end - reading->time).count());
    end = reading->time;
  }
  return SampleValue{newest + weighted / static_cast<double>(window.count()),
                     std::chrono::duration<double>(window).count()};
}

void LevelCounter::keepNewest() {
  if (m_readings.size() > 1) {
    m_readings.erase(m_readings.begin(), m_readings.end() - 1);
  }
}

RateCounter::RateCounter(CounterNow now) : m_now(std::move(now)) {}

void RateCounter::update(uint64_t value) {
  const CounterTime now = m_now();
  if (!m_rd0) {
    m_rn0 = value;
    m_rd0 = now;
  } else if (value < m_rn0) {
    // Drops the old end as well; otherwise read would pair it with the new start, and the unsigned
    // difference could wrap.
    reset();
    m_rn0 = value;
    m_rd0 = now;
  } else {
    m_rn1 = value;
    m_rd1 = now;
  }
}

std::optional<SampleValue> RateCounter::read() const {
  if (!m_rd0 || !m_rd1) {
    return std::nullopt;
  }
  const double seconds = Seconds(*m_rd0, *m_rd1);
  if (seconds <= 0) {
    return std::nullopt;
  }
  return SampleValue{static_cast<double>(m_rn1 - m_rn0) / seconds, seconds};
}

std::optional<SampleValue> RateCounter::sample() {
  std::optional<SampleValue> rate = read();
  if (rate) {
    // The old end becomes the start, so successive samples leave no gap between their intervals.
    m_rn0 = m_rn1;
    m_rd0 = m_rd1;
    m_rn1 = 0;
    m_rd1.reset();
  }
  return rate;
}

void RateCounter::reset() {
  m_rn0 = 0;
  m_rn1 = 0;
  m_rd0.reset();
  m_rd1.reset();
}

}  // namespace Pelmora
