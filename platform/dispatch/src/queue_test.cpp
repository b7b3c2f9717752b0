#include <dispatch/Control.h>
#include <dispatch/dispatch.h>
#include <dispatch/mainQueueDrain.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

using dispatch_test::Counter;
using namespace std::chrono_literals;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Drains the main queue on this thread until `done` or the ceiling.
bool DrainMainUntil(Counter& counter, long n) {
  auto until = std::chrono::steady_clock::now() + dispatch_test::kCeiling;
  while (counter.Value() < n) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    pollfd p{dispatch_main_queue_wakeup_fd(), POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      dispatch_main_queue_drain();
    }
  }
  return true;
}

TEST(SerialQueue, RunsBlocksOneAtATimeInSubmissionOrder) {
  dispatch_queue_t queue = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(kProducers);  // only touched by the queue's blocks
  Counter done;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        dispatch_async(queue, [&, p, i] {
          if (running.fetch_add(1) != 0) {
            overlapped = true;
          }
          seen[p].push_back(i);
          running.fetch_sub(1);
          done.Add();
        });
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  ASSERT_TRUE(done.WaitFor(kProducers * kPerProducer));
  dispatch_sync(queue, [] {});  // the last block has returned
  EXPECT_FALSE(overlapped);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) {
      ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
  }
  dispatch_release(queue);
}

TEST(SerialQueue, BlocksStillQueuedKeepTheQueueAlive) {
  dispatch_queue_t queue = dispatch_queue_create(nullptr, DISPATCH_QUEUE_SERIAL);
  Counter done;
  dispatch_async(queue, [] { std::this_thread::sleep_for(5ms); });
  for (int i = 0; i < 10; ++i) {
    dispatch_async(queue, [&] { done.Add(); });
  }
  dispatch_release(queue);
  EXPECT_TRUE(done.WaitFor(10));
}

TEST(ConcurrentQueue, RunsBlocksInParallel) {
  dispatch_queue_t queue = dispatch_queue_create("test.concurrent", DISPATCH_QUEUE_CONCURRENT);
  EXPECT_STREQ(dispatch_queue_get_label(queue), "test.concurrent");
  // Each block waits until all four have started: only parallel runs finish.
  Counter started;
  Counter finished;
  for (int i = 0; i < 4; ++i) {
    dispatch_async(queue, [&] {
      started.Add();
      if (started.WaitFor(4)) {
        finished.Add();
      }
    });
  }
  EXPECT_TRUE(finished.WaitFor(4));
  dispatch_release(queue);
}

// 64 callbacks on the global queue each block until a 65th has run. The
// blocking is either invisible to dispatch (a plain condition variable) or a
// dispatch wait; the queue must start threads in both cases.
class GlobalQueueStarvation : public ::testing::TestWithParam<bool> {};

TEST_P(GlobalQueueStarvation, SixtyFourBlockedCallbacksDoNotStopTheSixtyFifth) {
  const bool dispatchWait = GetParam();
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  dispatch_semaphore_t release = dispatch_semaphore_create(0);
  std::mutex mutex;
  std::condition_variable cv;
  bool lastRan = false;
  Counter blockedDone;
  for (int i = 0; i < 64; ++i) {
    dispatch_async(global, [&] {
      if (dispatchWait) {
        dispatch_semaphore_wait(release, dispatch_time(DISPATCH_TIME_NOW, 30 * NSEC_PER_SEC));
      } else {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 30s, [&] { return lastRan; });
      }
      blockedDone.Add();
    });
  }
  Counter last;
  dispatch_async(global, [&] {
    {
      std::lock_guard lock(mutex);
      lastRan = true;
    }
    cv.notify_all();
    for (int i = 0; i < 64; ++i) {
      dispatch_semaphore_signal(release);
    }
    last.Add();
  });
  EXPECT_TRUE(last.WaitFor(1));
  EXPECT_TRUE(blockedDone.WaitFor(64));
  dispatch_release(release);
}

INSTANTIATE_TEST_SUITE_P(Blocking, GlobalQueueStarvation, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "InDispatchWait" : "InvisibleToDispatch";
                         });

// Whether thread `tid` of this process sleeps in a read of `fd`: the system call it is
// blocked in (/proc/self/task/<tid>/syscall) is read(2) with that descriptor, and it is
// not running.
bool SleepsInReadOf(pid_t tid, int fd) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream syscall(task + "/syscall");
  long number = -1;
  std::string first;
  syscall >> number >> first;
  std::ifstream stat(task + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  const bool asleep = close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
  return asleep && number == SYS_read && first == "0x" + std::to_string(fd);
}

// A job held in a wait dispatch cannot see keeps its worker, but once the monitor has found
// it asleep at a stall, that worker no longer counts as busy, so that the jobs queued after
// need not stall for it again; a dispatch wait inside the job and the job's end give the
// count back exactly once.
TEST(GlobalQueue, AJobAsleepInAWaitOfItsOwnStopsCountingAsBusy) {
  // Seen at least once: a worker on its way back from a job counts awake for a moment.
  auto busyCountReaches = [](size_t wanted) {
    const auto until = std::chrono::steady_clock::now() + dispatch_test::kCeiling;
    while (std::chrono::steady_clock::now() < until) {
      if (dispatch_control_busy_worker_count() == wanted) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_LT(pipeFds[0], 10);  // its text in the syscall file is then "0x<digit>"
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  dispatch_queue_t serial = dispatch_queue_create("wait-of-its-own", nullptr);
  std::atomic<pid_t> sleeper{0};
  Counter done;
  dispatch_async(global, [&] {
    sleeper = ::gettid();
    char byte;
    (void)!::read(pipeFds[0], &byte, 1);
    // A dispatch wait: the serial queue is busy when the sync comes.
    dispatch_async(serial, [] { std::this_thread::sleep_for(20ms); });
    dispatch_sync(serial, [] {});
    done.Add();
  });
  // The monitor looks at the sleeper when the next job stalls: it must be asleep by then, in
  // the read and not on its way to it.
  const auto until = std::chrono::steady_clock::now() + dispatch_test::kCeiling;
  while (!(sleeper != 0 && SleepsInReadOf(sleeper, pipeFds[0])) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(SleepsInReadOf(sleeper, pipeFds[0]));
  // A job queued behind the sleeper gets a worker after a stall, and the sleeper is found.
  Counter behind;
  dispatch_async(global, [&] { behind.Add(); });
  EXPECT_TRUE(behind.WaitFor(1));
  EXPECT_TRUE(busyCountReaches(0)) << "a worker asleep in a wait of its own counts as busy: "
                                   << dispatch_control_busy_worker_count();

  ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
  ASSERT_TRUE(done.WaitFor(1));
  // Its dispatch wait and its end gave the count back once: nothing is counted busy now,
  // and the next job runs without a stall to find it.
  EXPECT_TRUE(busyCountReaches(0)) << dispatch_control_busy_worker_count();
  Counter after;
  dispatch_async(global, [&] { after.Add(); });
  EXPECT_TRUE(after.WaitFor(1));
  EXPECT_TRUE(busyCountReaches(0)) << dispatch_control_busy_worker_count();
  dispatch_release(serial);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(GlobalQueue, IdleWorkersLeave) {
  dispatch_control_set_worker_idle_timeout(20 * NSEC_PER_MSEC);
  Counter done;
  // Counted while the work runs: with so short an idle timeout every worker
  // may already have left by the time the test thread looks.
  std::atomic<size_t> seenWorkers{0};
  for (int i = 0; i < 8; ++i) {
    dispatch_async(dispatch_get_global_queue(0, 0), [&] {
      std::this_thread::sleep_for(2ms);
      size_t count = dispatch_control_worker_count();
      size_t seen = seenWorkers.load();
      while (count > seen && !seenWorkers.compare_exchange_weak(seen, count)) {
      }
      done.Add();
    });
  }
  ASSERT_TRUE(done.WaitFor(8));
  EXPECT_GT(seenWorkers.load(), 0u);
  auto until = std::chrono::steady_clock::now() + dispatch_test::kCeiling;
  while (dispatch_control_worker_count() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(dispatch_control_worker_count(), 0u);
  // A worker starts again for new work.
  Counter again;
  dispatch_async(dispatch_get_global_queue(0, 0), [&] { again.Add(); });
  EXPECT_TRUE(again.WaitFor(1));
  dispatch_control_set_worker_idle_timeout(5 * NSEC_PER_SEC);
}

TEST(Sync, WaitsForEarlierBlocksAndRunsOnTheCallingThread) {
  dispatch_queue_t queue = dispatch_queue_create("test.sync", DISPATCH_QUEUE_SERIAL);
  std::atomic<int> order{0};
  int firstSaw = -1;
  dispatch_async(queue, [&] {
    std::this_thread::sleep_for(10ms);
    firstSaw = order.fetch_add(1);
  });
  std::thread::id ranOn;
  int syncSaw = -1;
  dispatch_sync(queue, [&] {
    ranOn = std::this_thread::get_id();
    syncSaw = order.fetch_add(1);
  });
  EXPECT_EQ(firstSaw, 0);
  EXPECT_EQ(syncSaw, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // Idle queue: the fast path, and a block queued afterwards still runs.
  dispatch_sync_f(queue, &syncSaw, [](void* c) { *static_cast<int*>(c) = 42; });
  EXPECT_EQ(syncSaw, 42);
  Counter after;
  dispatch_async(queue, [&] { after.Add(); });
  EXPECT_TRUE(after.WaitFor(1));
  dispatch_release(queue);
}

TEST(Sync, FromManyThreadsIsSerialisedWithAsyncBlocks) {
  dispatch_queue_t queue = dispatch_queue_create(nullptr, DISPATCH_QUEUE_SERIAL);
  long value = 0;  // guarded by the queue only
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        dispatch_async(queue, [&] { ++value; });
        dispatch_sync(queue, [&] { ++value; });
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  long seen = 0;
  dispatch_sync(queue, [&] { seen = value; });
  EXPECT_EQ(seen, 8 * 200 * 2);
  dispatch_release(queue);
}

TEST(SyncDeathTest, OntoTheSerialQueueTheCallerRunsOnAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dispatch_queue_t queue = dispatch_queue_create(nullptr, DISPATCH_QUEUE_SERIAL);
        dispatch_sync(queue, [&] { dispatch_sync(queue, [] {}); });
      },
      "dispatch_sync onto a serial queue that the calling thread is running on");
}

TEST(After, RunsNoEarlierThanItsDeadline) {
  struct Case {
    const char* name;
    bool wall;
  };
  for (Case c : {Case{"uptime", false}, Case{"wall", true}}) {
    SCOPED_TRACE(c.name);
    Counter ran;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point at;
    dispatch_time_t when = c.wall ? dispatch_walltime(nullptr, 30 * NSEC_PER_MSEC)
                                  : dispatch_time(DISPATCH_TIME_NOW, 30 * NSEC_PER_MSEC);
    dispatch_after(when, dispatch_get_global_queue(0, 0), [&] {
      at = std::chrono::steady_clock::now();
      ran.Add();
    });
    ASSERT_TRUE(ran.WaitFor(1));
    EXPECT_GE(at - start, 29ms);
  }
  // Now (or a time already past) queues at once.
  Counter now;
  dispatch_after_f(DISPATCH_TIME_NOW, dispatch_get_global_queue(0, 0), &now,
                   [](void* c) { static_cast<Counter*>(c)->Add(); });
  EXPECT_TRUE(now.WaitFor(1));
}

TEST(MainQueue, DrainRunsQueuedBlocksOnTheCallingThreadInOrder) {
  int fd = dispatch_main_queue_wakeup_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd, dispatch_main_queue_wakeup_fd());
  dispatch_main_queue_drain();  // whatever earlier cases left
  EXPECT_FALSE(Readable(fd));

  std::vector<int> order;
  std::vector<std::thread::id> threads;
  dispatch_queue_t main = dispatch_get_main_queue();
  for (int i = 0; i < 3; ++i) {
    dispatch_async(main, [&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == 0) {
        // Queued during the drain: waits for the next one.
        dispatch_async(main, [&] { order.push_back(99); });
        // A nested drain (a loop run inside a main-queue block) runs nothing.
        dispatch_main_queue_drain();
      }
    });
  }
  EXPECT_TRUE(Readable(fd));
  dispatch_main_queue_drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (auto id : threads) {
    EXPECT_EQ(id, std::this_thread::get_id());
  }
  EXPECT_TRUE(Readable(fd));
  dispatch_main_queue_drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 99}));
  EXPECT_FALSE(Readable(fd));
}

TEST(MainQueue, SyncFromAnotherThreadRunsOnTheDrainingThread) {
  Counter done;
  std::thread::id ranOn;
  std::thread other([&] {
    dispatch_sync(dispatch_get_main_queue(), [&] { ranOn = std::this_thread::get_id(); });
    done.Add();
  });
  EXPECT_TRUE(DrainMainUntil(done, 1));
  other.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainQueueDeathTest, DispatchMainDrainsForever) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dispatch_async(dispatch_get_global_queue(0, 0),
                       [] { dispatch_async(dispatch_get_main_queue(), [] { _exit(7); }); });
        dispatch_main();
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(Objects, KeepTheirContextAndReferences) {
  dispatch_queue_t queue = dispatch_queue_create(nullptr, DISPATCH_QUEUE_CONCURRENT);
  int value = 0;
  EXPECT_EQ(dispatch_get_context(queue), nullptr);
  dispatch_set_context(queue, &value);
  EXPECT_EQ(dispatch_get_context(queue), &value);
  dispatch_retain(queue);
  dispatch_release(queue);
  Counter ran;
  dispatch_async(queue, [&] { ran.Add(); });
  EXPECT_TRUE(ran.WaitFor(1));
  dispatch_release(queue);
  // The global and main queues ignore retain and release.
  dispatch_release(dispatch_get_global_queue(0, 0));
  dispatch_release(dispatch_get_main_queue());
  EXPECT_EQ(dispatch_get_global_queue(0, 1), nullptr);
}

}  // namespace
