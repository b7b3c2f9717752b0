/*
 * Exercises the queue on real executors with real threads: order, draining, destruction, throwing
 * handlers, bounds, batches and lingering. Small helpers hold a handler at a known point or record
 * what it took, so that the cases depend on signals under a mutex and not on lucky timing. Where a
 * handler writes plain containers, the test reads them only after Drain, when no handler runs any
 * more. Waits in the helpers end after 20 seconds, so a lost wake-up shows up as a failure and not
 * as a hang.
 */
#include "tlmTask/taskQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/sink.h"
#include "tlmTask/tlmTask.h"

namespace {

using namespace std::chrono_literals;
using telemetry::TaskQueue;

// A latch with a generous ceiling, so that a fault fails the case.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  // The flag is kept and tested as a predicate, so an Open that comes before Wait is not lost, and
  // the gate stays open for later callers. Returns false when the ceiling passes first.
  bool Wait() {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, 20s, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

// Keeps the text of logged messages. Log runs on the thread that handles the item while the test
// reads from its own, so both sides take the mutex and Lines hands out a copy.
class CapturingSink final : public quelt::log::Sink {
 public:
  void Log(const quelt::log::Message& message) override {
    std::lock_guard lock(m_mutex);
    m_lines.emplace_back(message.NarrowText());
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

TEST(TaskQueue, ItemsFromManyThreadsAreHandledOnceEachInTheirOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::map<int, std::vector<int>> seen;  // touched by the handler only
  TaskQueue<std::pair<int, int>> queue([&](std::pair<int, int> item) {
    // A previous value other than 0 means that another call of the handler has not yet reached its
    // fetch_sub, that is, two calls overlapped.
    if (running.fetch_add(1) != 0) {
      overlapped = true;
    }
    seen[item.first].push_back(item.second);
    running.fetch_sub(1);
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue.AddTask({t, i});
      }
    });
  }
  for (auto& producer : producers) {
    producer.join();
  }
  // All producers have been joined, so no AddTask can be refused by the drain. After it the
  // handler is idle and `seen` can be read without a lock.
  queue.Drain();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
  for (auto& [thread, items] : seen) {
    ASSERT_EQ(items.size(), static_cast<size_t>(kPerThread)) << "thread " << thread;
    // Items of different threads may interleave in any way; only the order within one producer is
    // fixed, which is why the values are kept per thread.
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_EQ(items[i], i) << "thread " << thread;
    }
  }
}

TEST(TaskQueue, ItemsAddedWhileTheHandlerIsBlockedAreHandledInOrderByTheSameRun) {
  Gate first;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  TaskQueue<int> queue([&](int item) {
    if (item == 0) {
      // Holds the pass on its first item while the others are added. Whether the pass has begun by
      // then or not, no second one is needed: either it finds them all at once, or its loop finds
      // them after the first batch.
      first.Wait();
    }
    order.push_back(item);
    threads.push_back(std::this_thread::get_id());
  });
  queue.AddTask(0);
  for (int i = 1; i <= 1000; ++i) {
    queue.AddTask(i);
  }
  first.Open();
  queue.Drain();
  ASSERT_EQ(order.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) {
    ASSERT_EQ(order[i], i);
  }
  for (auto id : threads) {
    ASSERT_EQ(id, threads.front()) << "one run handled them all";
  }
}

TEST(TaskQueue, DrainWaitsForEarlierItemsAndThenRefusesNewOnes) {
  Gate busy;
  std::atomic<int> handled{0};
  // Shared pointers as items let the test see through the use count whether the queue still holds
  // a copy.
  TaskQueue<std::shared_ptr<int>> queue([&](std::shared_ptr<int> item) {
    if (*item == 0) {
      busy.Wait();
    }
    ++handled;
  });
  queue.AddTask(std::make_shared<int>(0));
  queue.AddTask(std::make_shared<int>(1));
  std::thread opener([&] {
    // The pause makes it likely that Drain is already waiting when the gate opens. The result does
    // not depend on it, since Drain also copes with a queue that is already idle.
    std::this_thread::sleep_for(10ms);
    busy.Open();
  });
  queue.Drain();
  EXPECT_EQ(handled, 2);
  opener.join();
  auto late = std::make_shared<int>(2);
  queue.AddTask(late);
  // AddTask takes its item by value, so a refused copy is gone when the call's expression ends and
  // only `late` itself is counted.
  EXPECT_EQ(late.use_count(), 1) << "dropped at once";
  queue.Drain();  // a second drain of an idle queue returns at once
  EXPECT_EQ(handled, 2);
}

TEST(TaskQueue, DrainOfAnEmptyIdleQueueDoesNotWaitForTheHandler) {
  std::atomic<int> calls{0};
  TaskQueue<int> queue([&](int) { ++calls; }, quelt::task::GetDefaultExecutor());
  // The wait condition, no pass under way and nothing queued, holds from the start, so no handler
  // call is needed to wake the caller.
  queue.Drain();
  EXPECT_EQ(calls, 0);
}

TEST(TaskQueue, DestroyingRightAfterAddingWaitsForThePendingRun) {
  std::atomic<int> handled{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> calledAfter{false};
  {
    TaskQueue<int> queue([&](int) {
      if (destroyed) {
        calledAfter = true;
      }
      std::this_thread::sleep_for(1ms);
      ++handled;
    });
    // Without a linger, a queue that is not empty has a pass submitted or running. The destructor
    // waits for that pass, and the pass loops until the queue is empty, so all ten items are
    // handled although nobody drains.
    for (int i = 0; i < 10; ++i) {
      queue.AddTask(i);
    }
  }
  destroyed = true;
  EXPECT_EQ(handled, 10);
  EXPECT_FALSE(calledAfter);
}

TEST(TaskQueue, AThrowingHandlerIsLoggedAndTheQueueGoesOn) {
  auto sink = std::make_shared<CapturingSink>();
  telemetry::TaskQueueLog::s_logger->AddSink(sink);
  std::vector<int> handled;
  TaskQueue<int> queue([&](int item) {
    // One item throws a std::exception and another a plain int, so that both catch branches of the
    // queue, with their different messages, are reached.
    if (item == 2) {
      throw std::runtime_error("bad item");
    }
    if (item == 4) {
      throw 4;
    }
    handled.push_back(item);
  });
  for (int i = 1; i <= 5; ++i) {
    queue.AddTask(i);
  }
  // Not stuck in "processing": a later item is handled too.
  queue.AddTask(6);
  queue.Drain();
  // The logger is static and shared by every task queue, so the sink is removed before the first
  // ASSERT, which would leave the function early on failure.
  telemetry::TaskQueueLog::s_logger->RemoveSink(sink);
  EXPECT_EQ(handled, (std::vector<int>{1, 3, 5, 6}));
  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("bad item"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("unknown exception"), std::string::npos) << lines[1];
}

// A handler that blocks on chosen items until the test lets it go on.
class BlockingHandler {
 public:
  // A negative item blocks the calling thread until Release and is not recorded; other items are
  // recorded in order. The wait gives up the mutex, so WaitBlocked, Release and Handled can be
  // called meanwhile.
  void Handle(int item) {
    std::unique_lock lock(m_mutex);
    if (item < 0) {
      m_blocked = true;
      m_cv.notify_all();
      EXPECT_TRUE(m_cv.wait_for(lock, 20s, [this] { return !m_blocked; }));
      return;
    }
    m_handled.push_back(item);
  }
  // Waits until the handler blocks.
  bool WaitBlocked() {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, 20s, [this] { return m_blocked; });
  }
  // Call it only after WaitBlocked has returned true. A Release that came earlier would be
  // overwritten when the handler sets the flag, and the handler would then wait out its ceiling.
  void Release() {
    std::lock_guard lock(m_mutex);
    m_blocked = false;
    m_cv.notify_all();
  }
  std::vector<int> Handled() {
    std::lock_guard lock(m_mutex);
    return m_handled;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_blocked = false;
  std::vector<int> m_handled;
};

TEST(TaskQueue, ABoundedQueueDropsWhatDoesNotFitAndReportsEachEpisodeOnce) {
  struct Case {
    const char* name;
    telemetry::TaskQueueOptions options;
    size_t itemBytes;
    int fits;  // items that wait while the handler is blocked
  };
  // How many fit, by the sums in AddTask: 3 items of 300 make 900 and a fourth would pass 1000; 10
  // items of 50 make only 500 bytes, so the item bound acts first; 5 items of 200 make exactly
  // 1000, which is still allowed, and the sixth is refused.
  for (const Case& c :
       {Case{"by items", {.maxItems = 10}, 100, 10}, Case{"by bytes", {.maxBytes = 1000}, 300, 3},
        Case{"by both", {.maxItems = 10, .maxBytes = 1000}, 50, 10},
        Case{"by both, bytes first", {.maxItems = 10, .maxBytes = 1000}, 200, 5}}) {
    SCOPED_TRACE(c.name);
    BlockingHandler handler;
    std::mutex reportsMutex;
    std::vector<uint64_t> reports;
    // The blocking item counts 0 bytes, so it never uses up any of the byte bound.
    TaskQueue<int> queue([&](int item) { handler.Handle(item); }, nullptr, c.options,
                         [&](const int& item) { return item < 0 ? 0 : c.itemBytes; },
                         [&](uint64_t dropped) {
                           std::lock_guard lock(reportsMutex);
                           reports.push_back(dropped);
                         });
    auto reported = [&] {
      std::lock_guard lock(reportsMutex);
      return reports;
    };
    int next = 0;
    std::vector<int> expected;
    // Two rounds give two separate episodes, with 5 and then 1 dropped item, to show that the
    // count starts again after each report.
    for (uint64_t overflow : {5u, 1u}) {
      ASSERT_TRUE(queue.AddTask(-1));
      // Needed before the queue is filled: until the pass has taken the blocking item, that item
      // still counts against the item bound and one item fewer would fit.
      ASSERT_TRUE(handler.WaitBlocked());
      // What the blocked pass has taken no longer counts: exactly `fits` wait behind it.
      for (int i = 0; i < c.fits; ++i, ++next) {
        ASSERT_TRUE(queue.AddTask(next)) << next;
        expected.push_back(next);
      }
      for (uint64_t i = 0; i < overflow; ++i) {
        EXPECT_FALSE(queue.AddTask(1000));
      }
      // In the first round `expected` holds exactly `fits` items and nothing has been reported
      // yet. In the second it holds twice as many, and the one report is that of the first
      // episode.
      EXPECT_EQ(reported().size(), expected.size() == static_cast<size_t>(c.fits) ? 0u : 1u)
          << "reported only once the episode is over";
      handler.Release();
      // Ends the round: the pass finds the waiting items, takes them all, reports the drops before
      // handling them, and leaves the queue empty for the next round.
      queue.WaitIdle();
    }
    queue.Drain();
    EXPECT_EQ(handler.Handled(), expected) << "the items that fitted, in order";
    EXPECT_EQ(reported(), (std::vector<uint64_t>{5, 1}));
    EXPECT_EQ(queue.GetDroppedCount(), 6u);
  }
}

TEST(TaskQueue, ABatchHandlerTakesRunsOfAtMostMaxBatchInOrder) {
  BlockingHandler blocker;
  std::vector<size_t> sizes;
  std::vector<int> order;
  std::vector<uint64_t> reports;
  TaskQueue<int> queue(
      [&](std::vector<int>& batch) {
        // The negative item is used only to block and is then taken out, so that the sizes and the
        // order cover the counted items alone. The batch is the handler's to change.
        if (batch.front() < 0) {
          blocker.Handle(batch.front());
          batch.erase(batch.begin());
          if (batch.empty()) {
            return;
          }
        }
        sizes.push_back(batch.size());
        order.insert(order.end(), batch.begin(), batch.end());
      },
      nullptr, {.maxItems = 100, .maxBatch = 8}, nullptr,
      [&](uint64_t dropped) { reports.push_back(dropped); });
  ASSERT_TRUE(queue.AddTask(-1));
  ASSERT_TRUE(blocker.WaitBlocked());
  for (int i = 0; i < 103; ++i) {
    // The blocked pass already holds the negative item, so 100 places are free: 0 to 99 fit, and
    // 100 to 102 are dropped.
    EXPECT_EQ(queue.AddTask(i), i < 100) << i;
  }
  // The waiting items now go in 12 runs of 8 and a last one of 4. The drops are reported when at
  // most 50 items remain: 6 runs leave 52, the seventh leaves 44, and the report comes before that
  // run is handled.
  blocker.Release();
  queue.Drain();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(order[i], i);
  }
  for (size_t size : sizes) {
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, 8u);
  }
  EXPECT_GE(sizes.size(), 100u / 8);
  // Many passes, one episode: reported once the queue was at most half full.
  EXPECT_EQ(reports, (std::vector<uint64_t>{3}));
}

TEST(TaskQueue, ALingeringPassGathersWhatComesSoonAfterTheFirstItem) {
  std::mutex mutex;
  std::vector<std::vector<int>> batches;
  auto record = [&](std::vector<int>& batch) {
    std::lock_guard lock(mutex);
    batches.push_back(batch);
  };
  // Full before the linger is over: taken at once, as one batch.
  {
    // The tenth item makes the batch full and ends the wait. Until then the passes leave the items
    // where they are, so they cannot be split.
    TaskQueue<int> queue(record, nullptr, {.maxBatch = 10, .linger = std::chrono::seconds(5)});
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      queue.AddTask(i);
    }
    queue.WaitIdle();
    // The limit lies below the linger of 5 seconds, so passing it shows that the wait was cut
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    queue.Drain();
  }
  // Never full: taken at once for the caller who waits, long before the linger is over.
  {
    TaskQueue<int> queue(record, nullptr, {.maxBatch = 100, .linger = std::chrono::seconds(5)});
    auto started = std::chrono::steady_clock::now();
    for (int i = 10; i < 13; ++i) {
      queue.AddTask(i);
    }
    // Three items are far from a full batch, and no bound is set that could be half reached. Only
    // the registered waiter ends the gathering here.
    queue.WaitIdle();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    queue.Drain();
  }
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12}}));
}

// The batches a handler took, with the moment each came.
class BatchLog {
 public:
  // Stores batch and time under one lock, so that the same index refers to the same call in both
  // vectors, also for a reader that wakes in between.
  void Take(std::vector<int>& batch) {
    std::lock_guard lock(m_mutex);
    m_batches.push_back(batch);
    m_times.push_back(std::chrono::steady_clock::now());
    m_cv.notify_all();
  }
  // Waits, with a generous ceiling, until `count` batches came.
  bool WaitBatches(size_t count) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, 20s, [&] { return m_batches.size() >= count; });
  }
  std::vector<std::vector<int>> Batches() {
    std::lock_guard lock(m_mutex);
    return m_batches;
  }
  // Valid only for a batch that WaitBatches has confirmed; `at` throws for an index that has not
  // come yet.
  std::chrono::steady_clock::time_point Time(size_t batch) {
    std::lock_guard lock(m_mutex);
    return m_times.at(batch);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::vector<int>> m_batches;
  std::vector<std::chrono::steady_clock::time_point> m_times;
};

TEST(TaskQueue, ItemsThatComeWithinTheLingerAreOneBatchTakenWhenItIsOver) {
  constexpr auto kLinger = 300ms;
  BatchLog log;
  TaskQueue<int> queue([&](std::vector<int>& batch) { log.Take(batch); }, nullptr,
                       {.maxItems = 100, .maxBatch = 100, .linger = kLinger});
  // Each round comes after a quiet spell: it waits again, and its timer ends the wait with
  // nobody calling the queue.
  for (int round = 0; round < 2; ++round) {
    // Read before the first AddTask, so it is no later than the moment from which the queue counts
    // the linger. The lower bound below therefore holds however slowly the threads run.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(queue.AddTask(round * 10 + i));
    }
    // Waits on the log and not with WaitIdle, which would itself end the gathering and hide
    // whether the timer works.
    ASSERT_TRUE(log.WaitBatches(round + 1)) << round;
    EXPECT_GE(log.Time(round) - started, kLinger) << round;
  }
  queue.Drain();
  EXPECT_EQ(log.Batches(), (std::vector<std::vector<int>>{{0, 1, 2}, {10, 11, 12}}));
}

TEST(TaskQueue, AGatheringBatchIsTakenAtOnceWhenItCannotWait) {
  // Far longer than any wait below: a case that waits the linger out fails its ceiling.
  constexpr auto kLinger = std::chrono::seconds(60);
  struct Case {
    const char* name;
    telemetry::TaskQueueOptions options;
    int items;  // the last of them ends the wait, unless `end` does
    std::function<void(TaskQueue<int>&)> end;
  };
  // Each case meets just one of the conditions that end a wait. With a bound of 10 items the fifth
  // is still at most half and the sixth is not; 4 or 3 items out of 100 are far below half, so
  // there the full batch, the drain or the waiter must act.
  const Case cases[] = {
      {"a full batch", {.maxItems = 100, .maxBatch = 4, .linger = kLinger}, 4, nullptr},
      {"more than half of the items' bound",
       {.maxItems = 10, .maxBatch = 100, .linger = kLinger},
       6,
       nullptr},
      // Items of 20 bytes each: the third takes the queue past half of 100 bytes.
      {"more than half of the bytes' bound",
       {.maxItems = 100, .maxBytes = 100, .maxBatch = 100, .linger = kLinger},
       3,
       nullptr},
      {"a drain",
       {.maxItems = 100, .maxBatch = 100, .linger = kLinger},
       3,
       [](TaskQueue<int>& queue) { queue.Drain(); }},
      {"a caller waiting for the queue",
       {.maxItems = 100, .maxBatch = 100, .linger = kLinger},
       3,
       [](TaskQueue<int>& queue) { queue.WaitIdle(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchLog log;
    // The size function is consulted only when `maxBytes` is set, so it has an effect in the bytes
    // case alone.
    TaskQueue<int> queue([&](std::vector<int>& batch) { log.Take(batch); }, nullptr, c.options,
                         [](const int&) { return size_t{20}; });
    const auto started = std::chrono::steady_clock::now();
    std::vector<int> added;
    for (int i = 0; i < c.items; ++i) {
      ASSERT_TRUE(queue.AddTask(i));
      added.push_back(i);
    }
    if (c.end) {
      c.end(queue);
    }
    ASSERT_TRUE(log.WaitBatches(1));
    EXPECT_LT(log.Time(0) - started, kLinger / 3);
    // Nothing was taken before the wait ended: the items that waited are one batch.
    EXPECT_EQ(log.Batches(), std::vector<std::vector<int>>{added});
    // Unless it was drained the queue goes on, and a caller who waits ends the next wait too.
    if (queue.AddTask(100)) {
      // A single item would otherwise gather for the whole 60 seconds. When this returns it has
      // been handled, so the second batch is already in the log.
      queue.WaitIdle();
      ASSERT_TRUE(log.WaitBatches(2));
      EXPECT_EQ(log.Batches().back(), std::vector<int>{100});
    }
    queue.Drain();
  }
}

TEST(TaskQueue, AGatheringBatchHoldsNoThreadOfItsExecutor) {
  // One thread: a pass that waited for more items on it would keep the work below from running.
  auto serial = quelt::task::CreateGrandCentralDispatchExecutor(
      dispatch_queue_create("test.taskQueue.serial", DISPATCH_QUEUE_SERIAL));
  // Declared outside the block, so that it outlives the queue whose handler writes to it and can
  // be read after the queue is gone.
  BatchLog log;
  {
    TaskQueue<int> queue([&](std::vector<int>& batch) { log.Take(batch); }, serial,
                         {.maxItems = 100, .maxBatch = 100, .linger = std::chrono::seconds(60)});
    ASSERT_TRUE(queue.AddTask(1));
    Gate ran;
    // Declared after the gate it opens, so it is destroyed first.
    auto other = quelt::task::CreateWorkTask(serial, [&] { ran.Open(); });
    other.Submit();
    // If the queue's pass kept the only thread until the linger was over, this work could not run
    // for 60 seconds and the gate would give up after 20.
    EXPECT_TRUE(ran.Wait());
    EXPECT_TRUE(log.Batches().empty()) << "still gathering";
    // Ends the gathering early; the item is handed over as a batch of one, not discarded.
    queue.Drain();
  }
  EXPECT_EQ(log.Batches(), (std::vector<std::vector<int>>{{1}}));
}

TEST(TlmTask, GetExecutorReturnsTheSameSharedExecutor) {
  // A TaskQueue made without an executor falls back to this one, and the linger timers run on it
  // whatever executor handles the items. The comparisons are of pointers: the same object, not
  // merely an equal one.
  auto first = telemetry::TlmTask::GetExecutor();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, telemetry::TlmTask::GetExecutor());
  EXPECT_EQ(first, quelt::task::GetDefaultExecutor());
}

}  // namespace
