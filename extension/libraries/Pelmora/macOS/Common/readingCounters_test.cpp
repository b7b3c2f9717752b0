// The value and rate counters on an injected steady clock.
#include "Common/readingCounters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>

namespace {

using Pelmora::CounterTime;
using Pelmora::RateCounter;
using Pelmora::LevelCounter;
using namespace std::chrono_literals;

static_assert(Pelmora::CounterClock::is_steady, "counters never follow a wall-clock step");

struct FakeClock {
  CounterTime now{std::chrono::hours(1)};
  // The function holds a pointer to this clock, so the clock must outlive the counter and stay
  // where it is; advancing `now` moves the counter's time.
  Pelmora::CounterNow function() {
    return [this] { return now; };
  }
};

// ASSERT_TRUE returns from this helper only, which protects the dereferences; the calling test
// carries on.
void ExpectSample(const std::optional<Pelmora::SampleValue>& sample, double value, double interval) {
  ASSERT_TRUE(sample);
  EXPECT_DOUBLE_EQ(sample->value, value);
  EXPECT_DOUBLE_EQ(sample->interval, interval);
}

TEST(LevelCounter, TimeWeightedMeans) {
  FakeClock clock;
  LevelCounter counter(11, clock.function());
  EXPECT_FALSE(counter.read());
  counter.append(10);
  EXPECT_FALSE(counter.read());  // read at the instant of the only reading
  clock.now += 1s;
  counter.append(20);
  clock.now += 1s;
  // Each level held for one second: (10 × 1 + 20 × 1) / 2 = 15.
  ExpectSample(counter.read(), 15, 2);

  LevelCounter single(11, clock.function());
  single.append(7);
  clock.now += 3s;
  ExpectSample(single.read(), 7, 3);
}

TEST(LevelCounter, CompactingKeepsTheMeanSinceTheFirstReading) {
  FakeClock clock;
  LevelCounter counter(3, clock.function());
  counter.append(10);  // t0
  clock.now += 1s;
  counter.append(20);  // t0 + 1
  clock.now += 1s;
  counter.append(30);  // t0 + 2: compacted to the mean over [t0, t0 + 2], 15, at t0
  clock.now += 2s;
  // 15 over the first 2 s, then nothing newer: still 15 over the whole 4 s window.
  ExpectSample(counter.read(), 15, 4);
  counter.append(35);  // at t0 + 4
  clock.now += 4s;
  // The compacted 15 stands for the first four seconds and 35 for the next four: (60 + 140) / 8 =
  // 25.
  ExpectSample(counter.read(), (15.0 * 4 + 35.0 * 4) / 8, 8);
}

TEST(LevelCounter, EqualReadingsAtAnyTimesGiveExactlyTheirValue) {
  FakeClock clock;
  LevelCounter counter(11, clock.function());
  // A fixed seed makes the irregular steps the same on each run; the unsigned multiplication below
  // wraps by definition.
  uint64_t step = 12345;
  for (double value : {80.0, 866.7, -61.0}) {
    // Without this the previous value's readings would enter the mean.
    counter.clear();
    for (int i = 0; i < 200; ++i) {
      counter.append(value);
      step = step * 6364136223846793005ull + 1442695040888963407ull;
      // The shift leaves 29 bits, below 537 million nanoseconds, and the added 1 keeps the window
      // from being empty.
      clock.now += std::chrono::nanoseconds(1 + (step >> 35));  // irregular, up to ~0.5 s
      // Compared exactly, not within a tolerance. With a capacity of 11, the 200 readings also
      // pass through compaction many times.
      ASSERT_EQ(counter.read()->value, value) << i;
    }
  }
}

TEST(LevelCounter, KeepingTheNewestReadingStartsTheNextWindowThere) {
  FakeClock clock;
  LevelCounter counter(11, clock.function());
  // On an empty counter this does nothing.
  counter.keepNewest();
  EXPECT_FALSE(counter.hasReadings());
  counter.append(10);
  clock.now += 1s;
  counter.append(40);
  clock.now += 1s;
  counter.keepNewest();
  ASSERT_TRUE(counter.hasReadings());
  // The 10 is gone, and the window starts at the 40, one second ago.
  ExpectSample(counter.read(), 40, 1);
  counter.clear();
  EXPECT_FALSE(counter.hasReadings());
  EXPECT_FALSE(counter.read());
}

TEST(RateCounter, RatesOverEachInterval) {
  FakeClock clock;
  RateCounter counter(clock.function());
  counter.update(1000);
  EXPECT_FALSE(counter.read());
  clock.now += 2s;
  counter.update(3000);
  ExpectSample(counter.read(), 1000, 2);
  // read changes nothing, so sample still finds the same rate; it then makes 3000 the start,
  // leaving no end for the next read.
  ExpectSample(counter.sample(), 1000, 2);
  EXPECT_FALSE(counter.read());
  clock.now += 1s;
  counter.update(3500);
  // Measured from the sampled end: (3500 − 3000) / 1 s.
  ExpectSample(counter.read(), 500, 1);

  // A total that went back restarts the counter at it.
  counter.update(100);
  // 100 is below the start of 3000, so it becomes a new start without an end.
  EXPECT_FALSE(counter.read());
  clock.now += 1s;
  counter.update(400);
  ExpectSample(counter.read(), 300, 1);

  // Two readings in one instant make no interval.
  RateCounter same(clock.function());
  same.update(1);
  same.update(5);
  EXPECT_FALSE(same.read());
  same.reset();
  EXPECT_FALSE(same.read());
}

TEST(RateCounter, TheDefaultClockGivesNonNegativeIntervals) {
  RateCounter counter;
  counter.update(10);
  counter.update(20);
  // Two calls of the real clock may return the same instant, and then there is no rate to check.
  if (const auto rate = counter.read()) {
    EXPECT_GT(rate->interval, 0);
  }
  LevelCounter values(11);
  values.append(1);
  if (const auto mean = values.read()) {
    EXPECT_GT(mean->interval, 0);
  }
}

}  // namespace
