/*
 * Exercises the dispatch time, group, semaphore and once calls through their public C interface,
 * using real threads and short real delays. Work that finishes on a queue is awaited through
 * Counter, whose ceiling turns a lost callback into a failed case. Waits that pass
 * DISPATCH_TIME_FOREVER have no such ceiling and rely on a leave or signal made in the same test.
 */
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

using dispatch_test::Counter;
using namespace std::chrono_literals;

// Reads the clock that uptime values of dispatch_time_t are built on, so its results compare
// directly with them.
int64_t MonotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

TEST(Time, UptimeAndWallValuesAreDistinctAndAddUp) {
  int64_t before = MonotonicNow();
  dispatch_time_t t = dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC);
  int64_t after = MonotonicNow();
  // The call read the clock somewhere between the two samples, so its result is bracketed by them
  // without any tolerance.
  EXPECT_GE(static_cast<int64_t>(t), before + 5000000000ll);
  EXPECT_LE(static_cast<int64_t>(t), after + 5000000000ll);
  EXPECT_EQ(dispatch_time(t, -static_cast<int64_t>(NSEC_PER_SEC)), t - NSEC_PER_SEC);
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, 1), DISPATCH_TIME_FOREVER);
  // Now plus INT64_MAX overflows, is clamped to the largest int64_t, and that value is turned into
  // FOREVER.
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, INT64_MAX), DISPATCH_TIME_FOREVER);

  timespec epochPlus{1000, 500};
  // 1000 s and 500 ns make 1000000000500, stored negated.
  dispatch_time_t wall = dispatch_walltime(&epochPlus, 0);
  EXPECT_NE(wall, DISPATCH_TIME_FOREVER);
  EXPECT_LT(static_cast<int64_t>(wall), 0) << "wall-clock values are told apart by their sign";
  // Adding to a wall-clock value stays on the wall clock.
  EXPECT_EQ(dispatch_time(wall, 1000), dispatch_walltime(&epochPlus, 1000));
  EXPECT_NE(dispatch_walltime(nullptr, 0), DISPATCH_TIME_NOW);
}

TEST(Group, WaitReturnsWhenTheLastLeaveComesAndTimesOutBefore) {
  dispatch_group_t group = dispatch_group_create();
  EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0);
  dispatch_group_enter(group);
  dispatch_group_enter(group);
  EXPECT_NE(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC)), 0);
  dispatch_group_leave(group);
  // Two enters and one leave keep one entry outstanding, so a poll still times out.
  EXPECT_NE(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0);
  std::thread leaver([&] {
    std::this_thread::sleep_for(5ms);
    dispatch_group_leave(group);
  });
  EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_FOREVER), 0);
  leaver.join();
  dispatch_release(group);
}

TEST(Group, NotifyRunsOnItsQueueAfterEveryGroupBlock) {
  dispatch_group_t group = dispatch_group_create();
  dispatch_queue_t serial = dispatch_queue_create(nullptr, DISPATCH_QUEUE_SERIAL);
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; ++i) {
    dispatch_group_async(group, dispatch_get_global_queue(0, 0), [&] {
      std::this_thread::sleep_for(1ms);
      finished.fetch_add(1);
    });
  }
  // The function form adds one more to the 20 blocks, which gives the 21 expected below.
  dispatch_group_async_f(group, serial, &finished,
                         [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); });
  Counter notified;
  int seenAtNotify = -1;
  dispatch_group_notify(group, serial, [&] {
    // The plain int is written before Add, and WaitFor takes the same mutex, so the test thread
    // reads it without a race.
    seenAtNotify = finished.load();
    notified.Add();
  });
  // The group may go: waiting notifications keep it.
  dispatch_release(group);
  ASSERT_TRUE(notified.WaitFor(1));
  EXPECT_EQ(seenAtNotify, 21);
  // An empty group notifies at once.
  dispatch_group_t empty = dispatch_group_create();
  Counter immediate;
  dispatch_group_notify_f(empty, serial, &immediate,
                          [](void* c) { static_cast<Counter*>(c)->Add(); });
  EXPECT_TRUE(immediate.WaitFor(1));
  dispatch_release(empty);
  dispatch_release(serial);
}

TEST(GroupDeathTest, LeaveWithoutEnterAborts) {
  // The threadsafe style runs the child from a fresh start of the test binary, so threads left by
  // earlier tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(dispatch_group_leave(dispatch_group_create()), "without a matching");
}

TEST(Semaphore, CountsSignalsAndTimesOut) {
  EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
  dispatch_semaphore_t semaphore = dispatch_semaphore_create(2);
  EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
  EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
  EXPECT_NE(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(
      dispatch_semaphore_wait(semaphore, dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC)), 0);
  // The bound is 1 ms below the 20 ms timeout to leave room for rounding between clocks.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19ms);
  // A wall-clock timeout works the same way.
  EXPECT_NE(dispatch_semaphore_wait(semaphore, dispatch_walltime(nullptr, 5 * NSEC_PER_MSEC)), 0);

  // A result of 0 also shows that the waits that timed out are no longer counted as waiters. The
  // signal is kept and satisfies the next wait.
  EXPECT_EQ(dispatch_semaphore_signal(semaphore), 0) << "nobody was waiting";
  EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_FOREVER), 0);

  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_FOREVER), 0);
  });
  // The flag is set just before the wait, so the signal may come before or after the thread
  // blocks. Both orders must release it, and the signal's result is therefore not checked.
  while (!waiting) {
    std::this_thread::yield();
  }
  dispatch_semaphore_signal(semaphore);
  waiter.join();
  dispatch_release(semaphore);
}

TEST(Once, RunsExactlyOnceAndLateCallersSeeItsEffect) {
  static dispatch_once_t predicate;
  static std::atomic<int> runs{0};
  static int value = 0;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and nothing reallocates.
  std::vector<int> seen(16, -1);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      dispatch_once(&predicate, [] {
        // Keeps the initializer running long enough for other threads to arrive and have to wait
        // for it.
        std::this_thread::sleep_for(10ms);
        value = 7;
        runs.fetch_add(1);
      });
      // value is not atomic: this read is correct only because dispatch_once returns after the
      // initializer's writes are visible.
      seen[t] = value;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(runs.load(), 1);
  for (int v : seen) {
    EXPECT_EQ(v, 7);
  }
  static dispatch_once_t other;
  int calls = 0;
  dispatch_once_f(&other, &calls, [](void* c) { ++*static_cast<int*>(c); });
  dispatch_once_f(&other, &calls, [](void* c) { ++*static_cast<int*>(c); });
  EXPECT_EQ(calls, 1);
}

}  // namespace
