/*
 * Exercises timers, waits and work tasks through their handles. Tests that depend on queue order
 * use a serial executor, where a flush or a later timer shows that earlier work has had its turn;
 * those about overlap, races and closing from inside a callback use the shared concurrent one.
 * Callbacks capture locals by reference and run on other threads, so the shared counters are
 * atomic and a handle is declared after the locals its callback uses: destruction in reverse order
 * then closes the task before they die.
 */
#include "task/taskExecutor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "task/testSupport.h"

namespace {

using namespace std::chrono_literals;
using quelt::task::TaskExecutor;
using quelt::task::TimerTask;
using quelt::task::WaitTask;

constexpr int64_t kMs = 1000000;  // nanoseconds

using quelt::task::testing::Eventually;

std::shared_ptr<TaskExecutor> SerialExecutor() {
  // The new queue's reference passes to the executor, so dropping the executor is all the cleanup
  // a test needs.
  return quelt::task::CreateGrandCentralDispatchExecutor(
      dispatch_queue_create("test.executor", DISPATCH_QUEUE_SERIAL));
}

// Returns once everything queued on a serial executor before it has run.
void Flush(const std::shared_ptr<TaskExecutor>& executor) {
  // An empty synchronous block returns only after the blocks ahead of it on a serial queue. On a
  // concurrent queue it would prove nothing, and called from the serial queue itself it would
  // deadlock.
  dispatch_sync(executor->GetWaitTaskDispatchQueue(), [] {});
}

// Holds a serial executor's queue until Release. The blocking block shares
// its state, which may outlive the blocker.
class QueueBlocker {
 public:
  explicit QueueBlocker(const std::shared_ptr<TaskExecutor>& executor)
      : m_state(std::make_shared<State>()) {
    dispatch_async(executor->GetWaitTaskDispatchQueue(), [state = m_state] {
      std::unique_lock lock(state->mutex);
      state->running = true;
      state->cv.notify_all();
      // The mutex stays held from setting running until this wait gives it up, so the constructor
      // cannot return, and Release cannot be called, before the block is waiting.
      state->cv.wait(lock, [&] { return state->released; });
    });
    std::unique_lock lock(m_state->mutex);
    // Returning only once the block occupies the queue guarantees that whatever a test queues next
    // lands behind it.
    m_state->cv.wait(lock, [this] { return m_state->running; });
  }
  // Calling it again does no harm, which lets a test release early and still run the destructor.
  void Release() {
    std::lock_guard lock(m_state->mutex);
    m_state->released = true;
    m_state->cv.notify_all();
  }
  ~QueueBlocker() { Release(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool running = false;
    bool released = false;
  };
  std::shared_ptr<State> m_state;
};

// ---- Timers -------------------------------------------------------------------

TEST(TimerTask, DelayZeroWithoutIntervalRunsOnce) {
  auto executor = SerialExecutor();
  std::atomic<int> runs{0};
  TimerTask timer(executor->CreateTimerTaskContext([&] { ++runs; }));
  timer.Start(0, 0);
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  // Had it repeated, a run would precede a later timer on the same queue.
  std::atomic<bool> later{false};
  TimerTask sentinel(executor->CreateTimerTaskContext([&] { later = true; }));
  sentinel.Start(30 * kMs, 0);
  ASSERT_TRUE(Eventually([&] { return later.load(); }));
  EXPECT_EQ(runs, 1);
}

TEST(TimerTask, IntervalShorterThanTheCallbackNeverOverlapsItself) {
  auto executor = quelt::task::GetDefaultExecutor();
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> runs{0};
  TimerTask timer(executor->CreateTimerTaskContext([&] {
    // fetch_add returns the count before the addition, so anything but 0 means another run is
    // still inside.
    if (running.fetch_add(1) != 0) {
      overlapped = true;
    }
    std::this_thread::sleep_for(12ms);
    running.fetch_sub(1);
    ++runs;
  }));
  // A run that starts at 0 ms sleeps until 12 ms, while further fires come due at 5 and 10 ms. On
  // the concurrent queue these could run in parallel if the executor did not hold them back.
  timer.Start(0, 5 * kMs);
  EXPECT_TRUE(Eventually([&] { return runs >= 4; }));
  timer = TimerTask();  // closes and waits for a running callback
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(running, 0);
}

TEST(TimerTask, StopWhileTheFireIsQueuedKeepsTheCallbackFromRunning) {
  auto executor = SerialExecutor();
  std::atomic<int> runs{0};
  TimerTask timer(executor->CreateTimerTaskContext([&] { ++runs; }));
  {
    QueueBlocker blocker(executor);
    timer.Start(0, 0);
    std::this_thread::sleep_for(10ms);  // lets the fire reach the blocked queue
    timer.Stop();
  }
  // The blocker's scope has ended and freed the queue. The flush gives a fire that was waiting
  // behind it its turn, so a count of 0 is not just a check made too early.
  Flush(executor);
  EXPECT_EQ(runs, 0);
  // Started again, it runs.
  timer.Start(0, 0);
  EXPECT_TRUE(Eventually([&] { return runs == 1; }));
}

TEST(TimerTask, ClosingAStoppedTimerCompletesWithoutRunningIt) {
  auto executor = SerialExecutor();
  std::atomic<int> runs{0};
  {
    TimerTask never(executor->CreateTimerTaskContext([&] { ++runs; }));
  }
  TimerTask stopped(executor->CreateTimerTaskContext([&] { ++runs; }));
  // 3600 * 1000 * 1000000 ns is one hour, so the timer cannot come due during the test. The
  // product is computed in 64 bits because kMs is int64_t.
  stopped.Start(3600 * 1000 * kMs, 0);
  stopped.Stop();
  stopped = TimerTask();
  Flush(executor);
  EXPECT_EQ(runs, 0);
}

TEST(TimerTask, CallbackThatDestroysItsOwnHandleNeverFiresAgain) {
  auto executor = quelt::task::GetDefaultExecutor();
  std::atomic<int> runs{0};
  std::atomic<bool> returned{false};
  // The callback gets the raw pointer to this handle. A captured shared_ptr would keep the handle
  // alive from within its own callback, a cycle that lasts until the task is closed.
  auto holder = std::make_shared<TimerTask>();
  *holder = TimerTask(executor->CreateTimerTaskContext([&, holder = holder.get()] {
    ++runs;
    *holder = TimerTask();  // closes from inside: no wait
    returned = true;
  }));
  holder->Start(0, kMs);
  // The flag is set after the callback has closed its own task, so seeing it also shows that the
  // close did not wait for itself.
  ASSERT_TRUE(Eventually([&] { return returned.load(); }));
  std::this_thread::sleep_for(20ms);  // twenty intervals
  EXPECT_EQ(runs, 1);
  holder->Start(0, kMs);  // the handle is empty now: nothing happens
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs, 1);
}

TEST(TimerTask, StartsAtAWallClockTimeAndRestartReschedules) {
  auto executor = quelt::task::GetDefaultExecutor();
  std::atomic<int> runs{0};
  TimerTask timer(executor->CreateTimerTaskContext([&] { ++runs; }));
  auto start = std::chrono::system_clock::now();
  timer.StartAbsolute(std::chrono::time_point_cast<std::chrono::microseconds>(start + 30ms));
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  // The bound is 1 ms below the 30 ms asked for, which leaves room for the cast to whole
  // microseconds dropping a fraction.
  EXPECT_GE(std::chrono::system_clock::now() - start, 29ms);

  timer.Start(3600 * 1000 * kMs, 0);
  timer.Start(0, 0);  // replaces the far schedule
  EXPECT_TRUE(Eventually([&] { return runs == 2; }));
}

TEST(TimerTask, SyncWaitsForTheRunningCallback) {
  auto executor = quelt::task::GetDefaultExecutor();
  std::atomic<bool> inside{false};
  std::atomic<bool> done{false};
  TimerTask timer(executor->CreateTimerTaskContext([&] {
    inside = true;
    std::this_thread::sleep_for(20ms);
    done = true;
  }));
  timer.Start(0, 0);
  // Sync waits for running callbacks only. Called before the callback had begun, it could return
  // at once with done still false.
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  timer.Sync();
  EXPECT_TRUE(done);
}

// ---- Waits --------------------------------------------------------------------

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(m_fds), 0); }
  // The tests declare the pipe before the wait task, so the task is closed first and its source
  // never watches a closed descriptor.
  ~Pipe() {
    close(m_fds[0]);
    close(m_fds[1]);
  }
  int ReadEnd() const { return m_fds[0]; }
  // No test reads the byte back, so after one write the read end stays ready and every later Start
  // has something to fire on.
  void Write() { EXPECT_EQ(write(m_fds[1], "x", 1), 1); }

 private:
  int m_fds[2];
};

WaitTask MakeReadWait(const std::shared_ptr<TaskExecutor>& executor, const Pipe& pipe,
                      std::function<void()> callback) {
  // A new dispatch source starts out suspended, which is the state CreateWaitTaskContext requires.
  // It must not be resumed or released here, since the task takes over the reference.
  dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, pipe.ReadEnd(), 0,
                                                    executor->GetWaitTaskDispatchQueue());
  return WaitTask(executor->CreateWaitTaskContext(source, std::move(callback)));
}

TEST(WaitTask, FiresOncePerStartAndKeepsWhatCameWhileStopped) {
  auto executor = SerialExecutor();
  Pipe pipe;
  std::atomic<int> runs{0};
  WaitTask wait = MakeReadWait(executor, pipe, [&] { ++runs; });
  pipe.Write();  // before the first Start: waits for it
  Flush(executor);
  EXPECT_EQ(runs, 0);
  wait.Start();
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  // Still readable (nothing was read), but one Start gave one callback.
  std::this_thread::sleep_for(20ms);
  Flush(executor);
  EXPECT_EQ(runs, 1);
  wait.Start();
  EXPECT_TRUE(Eventually([&] { return runs == 2; }));
  wait.Stop();  // stopping a task that is already stopped changes nothing
  wait.Start();
  EXPECT_TRUE(Eventually([&] { return runs == 3; }));
}

TEST(WaitTask, ClosesFromInsideItsCallbackAndWhenStopped) {
  auto executor = quelt::task::GetDefaultExecutor();
  Pipe pipe;
  pipe.Write();
  std::atomic<bool> returned{false};
  auto holder = std::make_shared<WaitTask>();
  *holder = MakeReadWait(executor, pipe, [&, holder = holder.get()] {
    *holder = WaitTask();
    returned = true;
  });
  holder->Start();
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  holder->Start();  // empty: nothing happens

  std::atomic<int> runs{0};
  // The pipe is still readable, so a task that was not really stopped would run its callback.
  // Closing it is also a test of balance: libdispatch crashes when a suspended source is released
  // for the last time.
  WaitTask stopped = MakeReadWait(executor, pipe, [&] { ++runs; });
  stopped = WaitTask();  // never started: closes without a callback
  EXPECT_EQ(runs, 0);
}

TEST(WaitTask, StartAndCloseRacingItsFireKeepTheSourceBalanced) {
  // The callback's own stop and a Start or a close on another thread meet
  // while the source is ready: none may resume the source before it was
  // suspended. The window is narrow, hence the rounds.
  auto executor = quelt::task::GetDefaultExecutor();
  Pipe pipe;
  pipe.Write();  // stays readable: every Start gives a callback
  for (int round = 0; round < 200; ++round) {
    // Declared inside the loop and before the handle, so each round's close has finished before
    // its counter goes away.
    std::atomic<int> runs{0};
    WaitTask wait = MakeReadWait(executor, pipe, [&] { ++runs; });
    wait.Start();
    // These calls may find the task still armed or already stopped by its own fire, so the number
    // of runs varies and is not checked.
    for (int i = 0; i < 20; ++i) {
      wait.Start();
    }
    // Even rounds close after at least one callback; odd rounds close straight away, perhaps
    // before the first fire.
    if (round % 2 == 0) {
      ASSERT_TRUE(Eventually([&] { return runs > 0; }));
    }
    wait = WaitTask();  // closes, maybe while a fire is under way
  }
}

// ---- Work ---------------------------------------------------------------------

TEST(WorkTask, RunsEachSubmissionWithItsArgumentsInOrderOnASerialExecutor) {
  auto executor = SerialExecutor();
  std::vector<std::string> seen;  // touched by the serial queue only
  auto work = quelt::task::CreateWorkTask<void(int, std::string)>(
      executor, [&](int n, std::string text) { seen.push_back(std::to_string(n) + text); });
  for (int i = 0; i < 100; ++i) {
    work.Submit(i, "x");
  }
  // Needed before this thread reads seen, which has no lock: once Sync returns, no submission is
  // left to write to it.
  work.Sync();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    // Submission 7, for example, must be at index 7 as "7x", which checks order and arguments
    // together.
    EXPECT_EQ(seen[i], std::to_string(i) + "x");
  }
  // Without arguments, and without an executor.
  std::atomic<int> plain{0};
  auto noArgs = quelt::task::CreateWorkTask(executor, [&] { ++plain; });
  noArgs.Submit();
  noArgs.Sync();
  EXPECT_EQ(plain, 1);
  // A null executor gives an empty handle, so the function is dropped and both calls below return
  // at once.
  auto none = quelt::task::CreateWorkTask(nullptr, [&] { ++plain; });
  none.Submit();
  none.Sync();
  EXPECT_EQ(plain, 1);
}

TEST(WorkTask, DestroyingWithTenQueuedSubmissionsWaitsForThem) {
  auto executor = SerialExecutor();
  std::atomic<int> runs{0};
  {
    auto work = quelt::task::CreateWorkTask(executor, [&] {
      std::this_thread::sleep_for(1ms);
      ++runs;
    });
    // Holds the queue so that none of the ten runs can start before the close begins.
    QueueBlocker blocker(executor);
    for (int i = 0; i < 10; ++i) {
      work.Submit();
    }
    // The release must come from another thread, because the assignment below blocks this one
    // until the queue moves again.
    std::thread releaser([&] {
      std::this_thread::sleep_for(10ms);
      blocker.Release();
    });
    work = {};  // closes: waits for all ten
    EXPECT_EQ(runs, 10);
    releaser.join();
  }
}

TEST(WorkTask, SubmitAfterTheExecutorIsGoneDestroysTheArguments) {
  auto executor = SerialExecutor();
  std::atomic<int> runs{0};
  auto work = quelt::task::CreateWorkTask<void(std::shared_ptr<int>)>(
      executor, [&](std::shared_ptr<int>) { ++runs; });
  // This is the last reference, so the executor is destroyed here and takes its context with it;
  // the handle's next lock fails.
  executor.reset();
  auto argument = std::make_shared<int>(1);
  work.Submit(argument);
  // Submit takes its parameter by value and has destroyed it on return. A count of 2 would mean
  // that a copy lived on in an argument record.
  EXPECT_EQ(argument.use_count(), 1) << "the argument was not kept";
  work.Sync();
  EXPECT_EQ(runs, 0);
}

TEST(WorkTask, ClosingFromInsideItsOwnRunWaitsOnlyForTheOthers) {
  auto executor = quelt::task::GetDefaultExecutor();
  std::atomic<int> finished{0};
  std::atomic<bool> closerReturned{false};
  auto holder = std::make_shared<quelt::task::WorkTask<void(bool)>>();
  *holder =
      quelt::task::CreateWorkTask<void(bool)>(executor, [&, holder = holder.get()](bool closer) {
        if (closer) {
          *holder = {};  // waits for the other runs, not for this one
          closerReturned = true;
        } else {
          std::this_thread::sleep_for(5ms);
        }
        // The closing run still uses its captures here, so the function object has to survive a
        // close made from inside it.
        ++finished;
      });
  for (int i = 0; i < 4; ++i) {
    holder->Submit(false);
  }
  holder->Submit(true);
  ASSERT_TRUE(Eventually([&] { return closerReturned.load(); }));
  // Four sleepers and the closer make 5. This needs its own wait because the closer sets
  // closerReturned before it counts itself.
  EXPECT_TRUE(Eventually([&] { return finished == 5; }));
  holder->Submit(false);  // closed: dropped
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished, 5);
}

// ---- Executors ----------------------------------------------------------------

TEST(GcdExecutor, DestroyingItClosesLiveTasksAndTheirHandlesGoQuiet) {
  auto executor = SerialExecutor();
  std::atomic<int> runs{0};
  TimerTask timer(executor->CreateTimerTaskContext([&] { ++runs; }));
  timer.Start(0, kMs);
  ASSERT_TRUE(Eventually([&] { return runs >= 2; }));
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto work = quelt::task::CreateWorkTask(executor, [&] {
    started = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  work.Submit();
  // Without this wait the executor could be destroyed before the work began, and the test would
  // not show that a run in progress is waited for.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  executor.reset();  // waits for the running work and closes the timer
  EXPECT_TRUE(finished);
  // Read after the executor is gone, so any later change would be a stray run; the 10 ms sleep
  // below spans ten of the timer's intervals.
  int after = runs;
  timer.Start(0, kMs);
  timer.Stop();
  timer.Sync();
  work.Submit();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs, after);
}

TEST(DefaultExecutor, IsOneExecutorOnTheGlobalQueue) {
  auto first = quelt::task::GetDefaultExecutor();
  EXPECT_EQ(first, quelt::task::GetDefaultExecutor());
  EXPECT_EQ(first, quelt::task::GetDefaultGrandCentralDispatchExecutor());
  // Priority 0 is the default priority, and libdispatch returns the same queue object for it each
  // time, so comparing pointers is enough.
  EXPECT_EQ(first->GetWaitTaskDispatchQueue(), dispatch_get_global_queue(0, 0));
}

}  // namespace
