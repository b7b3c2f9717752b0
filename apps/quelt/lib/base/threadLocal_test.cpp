#include "base/threadLocal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quelt {
namespace {

constinit ThreadLocal<const int*> t_pointer;
constinit ThreadLocal<bool> t_flag;
constinit ThreadLocal<std::uint64_t> t_counter;

TEST(ThreadLocal, EachThreadStartsFromZeroAndSeesOnlyItsOwnValue) {
  const int here = 1;
  t_pointer.Set(&here);
  t_flag.Set(true);
  t_counter.Set(0xFEDCBA9876543210u);
  std::thread([] {
    EXPECT_EQ(t_pointer.Get(), nullptr);
    EXPECT_FALSE(t_flag.Get());
    EXPECT_EQ(t_counter.Get(), 0u);
    t_counter.Set(7);
    EXPECT_EQ(t_counter.Get(), 7u);
  }).join();
  EXPECT_EQ(t_pointer.Get(), &here);
  EXPECT_TRUE(t_flag.Get());
  EXPECT_EQ(t_counter.Get(), 0xFEDCBA9876543210u);
  t_pointer.Set(nullptr);
  EXPECT_EQ(t_pointer.Get(), nullptr);
}

// Count what is made and destroyed.
struct Other {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> destroyed{0};
  Other() noexcept { ++made; }
  ~Other() { ++destroyed; }
  int uses = 0;
};
constinit ThreadLocalObject<Other> t_other;

struct Tracked {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> destroyed{0};
  Tracked() noexcept { ++made; }
  // Uses the thread's Other, which is already gone when its key was made first.
  ~Tracked() {
    ++destroyed;
    ++t_other.Get().uses;
  }
  int uses = 0;
};
constinit ThreadLocalObject<Tracked> t_tracked;

TEST(ThreadLocalObject, MadeOnFirstUseOncePerThreadAndDestroyedWhenTheThreadEnds) {
  constexpr int kThreads = 8;
  // t_other's key first, so that the C library destroys each thread's Other before its Tracked
  // (it goes through the keys in the order they were made).
  ++t_other.Get().uses;
  const int othersBefore = Other::made.load();
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> recorded{0};
  std::vector<std::thread> threads;
  std::vector<const Tracked*> seen(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go.load()) {
      }
      // All threads reach the key's first use at once: one key serves them all.
      ++t_other.Get().uses;
      Tracked& first = t_tracked.Get();
      ++first.uses;
      EXPECT_EQ(&t_tracked.Get(), &first);
      EXPECT_EQ(t_tracked.TryGet(), &first);
      EXPECT_EQ(first.uses, 1);
      seen[i] = &first;
      // Every thread's object lives until all are seen, so that none can reuse another's place.
      ++recorded;
      while (recorded.load() < kThreads) {
      }
    });
  }
  while (ready.load() < kThreads) {
  }
  go = true;
  for (auto& thread : threads) {
    thread.join();
  }
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_NE(seen[i], seen[0]);
  }
  EXPECT_EQ(Tracked::made.load(), kThreads);
  EXPECT_EQ(Tracked::destroyed.load(), kThreads);
  // Each thread's Other went first, was made again by ~Tracked and destroyed in the next round:
  // nothing is left behind.
  EXPECT_EQ(Other::made.load() - othersBefore, 2 * kThreads);
  EXPECT_EQ(Other::destroyed.load(), 2 * kThreads);
}

}  // namespace
}  // namespace quelt
