/*
 * Exercises run loops through the CoreFoundation C interface: sources, timers, descriptor
 * callbacks, stops and the main queue. A LoopThread usually runs the loop on a thread of its own
 * while the test body acts from outside, and promises mark the points both sides must have
 * reached. Callouts find their state through a context's raw info pointer, so the log or helper
 * behind it has to outlive every callout. Results that are not atomic are read only once a join or
 * a promise has ordered them after the loop's writes. The tests at the end use the process's main
 * loop instead and therefore depend on running on the main thread.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/Control.h>
#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

using cftest::Owned;
using namespace std::chrono_literals;

constexpr auto kCeiling = 10s;  // generous bound for anything that should happen at once

// A version 0 source that only keeps a loop from finishing.
Owned<CFRunLoopSourceRef> KeepAlive() {
  // Value-initialised, so every callback is null: the source counts as content of a mode but has
  // nothing to perform.
  CFRunLoopSourceContext context{};
  return Owned<CFRunLoopSourceRef>(CFRunLoopSourceCreate(nullptr, 0, &context));
}

// A thread that runs body with its own run loop, known to the test before body starts.
class LoopThread {
 public:
  // Returns only after the new thread has published its loop, so loop() is usable at once. The
  // body receives the loop as an argument because m_loop is assigned on the constructing thread,
  // possibly after body has started.
  explicit LoopThread(std::function<void(CFRunLoopRef)> body) {
    std::promise<CFRunLoopRef> known;
    auto loop = known.get_future();
    m_thread = std::thread([this, body, known = std::move(known)]() mutable {
      CFRunLoopRef current = CFRunLoopGetCurrent();
      // CFRunLoopGetCurrent gives no ownership. This reference keeps the loop alive after its
      // thread has ended, so tests may still query it after Join; the destructor gives it back.
      CFRetain(current);
      known.set_value(current);
      body(current);
      m_done.set_value();
    });
    m_loop = loop.get();
  }
  // Join comes first because it may still have to stop the loop, and the thread may still be using
  // it.
  ~LoopThread() {
    Join();
    CFRelease(m_loop);
  }

  CFRunLoopRef loop() const { return m_loop; }

  // Waits for body to return; a body still running after the ceiling fails the test and has its
  // loop stopped so that the thread can be joined.
  void Join() {
    if (!m_thread.joinable()) {
      return;
    }
    // std::thread has no timed join, so the wait is on the future that is made ready after body
    // returns. Only then, or after the stop, does the untimed join follow.
    if (m_finished.wait_for(kCeiling) != std::future_status::ready) {
      ADD_FAILURE() << "the loop thread did not finish in time";
      CFRunLoopStop(m_loop);
    }
    m_thread.join();
  }

 private:
  // Members are initialised in declaration order: m_finished takes its future from m_done, so
  // m_done has to stay above it. Both exist before the constructor's body starts the thread that
  // uses them.
  std::promise<void> m_done;
  std::future<void> m_finished = m_done.get_future();
  std::thread m_thread;
  CFRunLoopRef m_loop = nullptr;
};

// A version 0 source whose perform runs a function: signalled before a run, it tells the test
// that the run is in progress.
class PerformSource {
 public:
  // The source stores this as a bare pointer with no retain or release callback. The object must
  // therefore stay at its address for as long as a loop may perform the source.
  explicit PerformSource(std::function<void()> perform) : m_perform(std::move(perform)) {
    CFRunLoopSourceContext context{};
    context.info = this;
    context.perform = [](void* info) { static_cast<PerformSource*>(info)->m_perform(); };
    m_source = Owned<CFRunLoopSourceRef>(CFRunLoopSourceCreate(nullptr, 0, &context));
  }
  CFRunLoopSourceRef get() const { return m_source.get(); }

 private:
  std::function<void()> m_perform;
  Owned<CFRunLoopSourceRef> m_source;
};

// A loop run on a worker of the global queues holds that thread for as long as it runs. While
// it waits for its sources the worker must not count as busy: the pool leaves a job queued
// meanwhile to a busy worker, and this one would take it only once the loop ends.
TEST(CFRunLoopTest, ALoopWaitingOnAWorkerOfTheGlobalQueuesLeavesItFreeForOtherJobs) {
  // The count changes on the workers' own time, shortly after the event the test has seen, so it
  // is polled every millisecond up to the ceiling instead of being read once.
  auto busyCountBecomes = [](size_t wanted) {
    const auto until = std::chrono::steady_clock::now() + kCeiling;
    while (dispatch_control_busy_worker_count() != wanted &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    return dispatch_control_busy_worker_count() == wanted;
  };
  std::promise<CFRunLoopRef> running;
  std::promise<void> ended;
  // Runs from inside CFRunLoopRun on the worker, so a ready future proves that the run has begun.
  // The source is signalled just once, since a second set_value on the same promise would throw.
  PerformSource started([&] { running.set_value(CFRunLoopGetCurrent()); });
  std::function<void()> job = [&] {
    CFRunLoopAddSource(CFRunLoopGetCurrent(), started.get(), kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(started.get());
    CFRunLoopRun();
    // Takes the source out before ended is set, so the worker's loop no longer refers to started
    // when the test returns and destroys it.
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), started.get(), kCFRunLoopDefaultMode);
    ended.set_value();
  };
  dispatch_async_f(dispatch_get_global_queue(0, 0), &job,
                   [](void* context) { (*static_cast<std::function<void()>*>(context))(); });
  auto loopKnown = running.get_future();
  ASSERT_EQ(loopKnown.wait_for(kCeiling), std::future_status::ready);
  const CFRunLoopRef loop = loopKnown.get();
  // When the promise was fulfilled the worker was still performing the source and could count as
  // busy; the count drops to 0 only when the loop goes on to wait.
  EXPECT_TRUE(busyCountBecomes(0)) << "a worker waiting in its run loop counts as busy";

  // A job queued now runs beside the loop.
  std::promise<void> other;
  dispatch_async_f(dispatch_get_global_queue(0, 0), &other,
                   [](void* context) { static_cast<std::promise<void>*>(context)->set_value(); });
  EXPECT_EQ(other.get_future().wait_for(kCeiling), std::future_status::ready);

  // The loop pointer was never retained. It is good here because the job is still inside its run,
  // which only this stop ends.
  CFRunLoopStop(loop);
  auto loopEnded = ended.get_future();
  ASSERT_EQ(loopEnded.wait_for(kCeiling), std::future_status::ready);
  // The job sets ended just before it returns, so the worker may count as busy for a moment
  // longer.
  EXPECT_TRUE(busyCountBecomes(0));
}

TEST(CFRunLoopTest, StopFromAnotherThreadEndsTheRun) {
  std::promise<void> running;
  PerformSource inRun([&] { running.set_value(); });
  std::atomic<bool> returned{false};
  LoopThread worker([&](CFRunLoopRef loop) {
    CFRunLoopAddSource(loop, inRun.get(), kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(inRun.get());
    CFRunLoopRun();
    returned = true;
    CFRunLoopRemoveSource(loop, inRun.get(), kCFRunLoopDefaultMode);
  });
  // The stop has to wait until the run is in progress: one sent earlier would not carry over into
  // the run, and the loop would then go on until the ceiling.
  running.get_future().wait();
  CFRunLoopStop(worker.loop());
  worker.Join();
  EXPECT_TRUE(returned);
  // The worker removed the source before it finished, so only the test's own reference is left. A
  // count of 2 would mean that the loop still held it.
  EXPECT_EQ(CFGetRetainCount(inRun.get()), 1);
}

TEST(CFRunLoopTest, ReportsWhyARunEnded) {
  LoopThread worker([](CFRunLoopRef loop) {
    // Nothing to run.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunFinished);
    Owned<CFRunLoopSourceRef> keep = KeepAlive();
    // The default mode is one of the common modes, so the source shows up there and keeps the next
    // run going to its deadline. The mode named \"other mode\" is not common and stays empty,
    // which is why its run finishes at once despite the limit of 10 seconds.
    CFRunLoopAddSource(loop, keep.get(), kCFRunLoopCommonModes);
    EXPECT_TRUE(CFRunLoopContainsSource(loop, keep.get(), kCFRunLoopDefaultMode));
    // The deadline passes.
    const auto start = std::chrono::steady_clock::now();
    // 0.05 seconds is the 50ms checked below. The lower bound is exact since the clock was read
    // before the run; the upper one is loose so that a slow machine does not fail the test.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false), kCFRunLoopRunTimedOut);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, kCeiling);
    // A mode with nothing in it.
    EXPECT_EQ(CFRunLoopRunInMode(CFSTR("other mode"), 10, false), kCFRunLoopRunFinished);
    CFRunLoopRemoveSource(loop, keep.get(), kCFRunLoopCommonModes);
    EXPECT_FALSE(CFRunLoopContainsSource(loop, keep.get(), kCFRunLoopDefaultMode));
  });
}

TEST(CFRunLoopTest, AStopDoesNotOutliveTheRunItWasMeantFor) {
  LoopThread worker([](CFRunLoopRef loop) {
    // The perform stops the loop, but the run returns first for the source it handled.
    PerformSource stops([loop] { CFRunLoopStop(loop); });
    CFRunLoopAddSource(loop, stops.get(), kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(stops.get());
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
    // And a stop while the loop does not run, as when a run ended because its source was
    // removed just before the stop came.
    CFRunLoopStop(loop);
    // A leftover stop would show here as kCFRunLoopRunStopped. The source is still in the mode, so
    // the run cannot report finished either, and its signal was used up by the first run, so the
    // perform does not stop this one.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false), kCFRunLoopRunTimedOut);
    CFRunLoopRemoveSource(loop, stops.get(), kCFRunLoopDefaultMode);
  });
}

struct TimerLog {
  std::atomic<int> fired{0};
  // Compared with the count after it was raised, which is at least 1, so 0 means that the callout
  // does not stop the loop.
  int stopAt = 0;
};

void CountAndMaybeStop(CFRunLoopTimerRef, void* info) {
  auto* log = static_cast<TimerLog*>(info);
  // With stopAt at 3 the counts 1 and 2 pass by and the third firing stops the loop. The callout
  // runs on the loop's thread, so the current loop is the one that fired the timer.
  if (++log->fired == log->stopAt) {
    CFRunLoopStop(CFRunLoopGetCurrent());
  }
}

TEST(CFRunLoopTest, RepeatingTimerFiresUntilItsCalloutStopsTheLoop) {
  TimerLog log;
  log.stopAt = 3;
  CFRunLoopTimerContext context{0, &log, nullptr, nullptr, nullptr};
  Owned<CFRunLoopTimerRef> timer(CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 0.01,
                                                      0.01, 0, 0, CountAndMaybeStop, &context));
  LoopThread worker([&](CFRunLoopRef loop) {
    CFRunLoopAddTimer(loop, timer.get(), kCFRunLoopDefaultMode);
    CFRunLoopRun();
  });
  worker.Join();
  // Exactly 3, as the loop is not run again after the stop. Stopping ends the run and not the
  // timer, which stays valid and in the loop until it is invalidated below.
  EXPECT_EQ(log.fired, 3);
  EXPECT_TRUE(CFRunLoopTimerIsValid(timer.get()));
  EXPECT_EQ(CFRunLoopTimerGetInterval(timer.get()), 0.01);
  CFRunLoopTimerInvalidate(timer.get());
  EXPECT_FALSE(CFRunLoopTimerIsValid(timer.get()));
  EXPECT_FALSE(CFRunLoopContainsTimer(worker.loop(), timer.get(), kCFRunLoopDefaultMode));
}

TEST(CFRunLoopTest, OneShotTimerFiresOnceThenTheLoopHasNothingLeft) {
  TimerLog log;
  CFRunLoopTimerContext context{0, &log, nullptr, nullptr, nullptr};
  // An interval of 0 makes the timer fire once. Since stopAt is 0 the callout does not stop the
  // loop, so the run can end only because the fired timer was its last content.
  Owned<CFRunLoopTimerRef> timer(CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 0.01, 0,
                                                      0, 0, CountAndMaybeStop, &context));
  LoopThread worker([&](CFRunLoopRef loop) {
    CFRunLoopAddTimer(loop, timer.get(), kCFRunLoopDefaultMode);
    CFRunLoopRun();  // returns once the fired timer has left the loop
  });
  worker.Join();
  EXPECT_EQ(log.fired, 1);
  EXPECT_FALSE(CFRunLoopTimerIsValid(timer.get()));
  EXPECT_EQ(CFGetRetainCount(timer.get()), 1);
}

TEST(CFRunLoopTest, TimerMovedFromAnotherThreadWakesTheLoop) {
  TimerLog log;
  log.stopAt = 1;
  CFRunLoopTimerContext context{0, &log, nullptr, nullptr, nullptr};
  // The first date lies a million seconds ahead, so the loop would sleep far beyond the ceiling
  // unless moving the date wakes it.
  Owned<CFRunLoopTimerRef> timer(CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 1e6,
                                                      1e6, 0, 0, CountAndMaybeStop, &context));
  std::promise<void> added;
  LoopThread worker([&](CFRunLoopRef loop) {
    CFRunLoopAddTimer(loop, timer.get(), kCFRunLoopDefaultMode);
    // Set before the run starts, so the new date may arrive just before the loop sleeps or while
    // it sleeps. The timer has to fire in both cases.
    added.set_value();
    CFRunLoopRun();
  });
  added.get_future().wait();
  const double now = CFAbsoluteTimeGetCurrent();
  CFRunLoopTimerSetNextFireDate(timer.get(), now);
  worker.Join();
  EXPECT_EQ(log.fired, 1);
  // A repeating timer moves on by its interval from the date it fired for.
  EXPECT_NEAR(CFRunLoopTimerGetNextFireDate(timer.get()), now + 1e6, 1.0);
  CFRunLoopTimerInvalidate(timer.get());
}

TEST(CFRunLoopTest, LateRepeatingTimerFiresOnceAndSkipsTheMissedIntervals) {
  TimerLog log;
  CFRunLoopTimerContext context{0, &log, nullptr, nullptr, nullptr};
  const double start = CFAbsoluteTimeGetCurrent();
  Owned<CFRunLoopTimerRef> timer(
      CFRunLoopTimerCreate(nullptr, start - 1.0, 0.1, 0, 0, CountAndMaybeStop, &context));
  LoopThread worker([&](CFRunLoopRef loop) {
    CFRunLoopAddTimer(loop, timer.get(), kCFRunLoopDefaultMode);
    // A limit of 0 makes one pass without waiting, which is enough for a timer already due. The
    // repeating timer stays in the mode, so the result is timed out and not finished.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
    CFRunLoopTimerInvalidate(timer.get());
  });
  worker.Join();
  EXPECT_EQ(log.fired, 1);
  const double next = CFRunLoopTimerGetNextFireDate(timer.get());
  // The next date stays on the timer's grid: start - 1.0 plus eleven steps is start + 0.1 when the
  // loop runs promptly. The lower bound leaves room for rounding around start itself, the upper
  // one for a full interval past the present.
  EXPECT_GT(next, start - 0.05);
  EXPECT_LT(next, CFAbsoluteTimeGetCurrent() + 0.15);
}

// Events are locked and the counters atomic. The plain fields performedOn and scheduledIn are
// written on the loop's thread, so a test reads them only after joining it; stopOnPerform is set
// before the loop starts.
struct SourceLog {
  std::mutex lock;
  std::vector<std::string> events;
  std::thread::id performedOn;
  CFRunLoopRef scheduledIn = nullptr;
  bool stopOnPerform = true;
  std::atomic<int> performed{0};
  std::atomic<int> released{0};

  void Add(std::string event) {
    std::lock_guard guard(lock);
    events.push_back(std::move(event));
  }
};

// The source calls release on the log when it is destroyed, so the log must outlive it. The tests
// ensure this by declaring the log first.
CFRunLoopSourceContext LoggingContext(SourceLog* log) {
  CFRunLoopSourceContext context{};
  context.info = log;
  context.release = [](const void* info) {
    ++static_cast<SourceLog*>(const_cast<void*>(info))->released;
  };
  context.schedule = [](void* info, CFRunLoopRef loop, CFRunLoopMode mode) {
    auto* log = static_cast<SourceLog*>(info);
    log->scheduledIn = loop;
    log->Add("schedule " + cftest::Text(mode));
  };
  context.cancel = [](void* info, CFRunLoopRef, CFRunLoopMode mode) {
    static_cast<SourceLog*>(info)->Add("cancel " + cftest::Text(mode));
  };
  context.perform = [](void* info) {
    auto* log = static_cast<SourceLog*>(info);
    log->performedOn = std::this_thread::get_id();
    log->Add("perform");
    ++log->performed;
    if (log->stopOnPerform) {
      CFRunLoopStop(CFRunLoopGetCurrent());
    }
  };
  return context;
}

TEST(CFRunLoopTest, SignalledSourceIsPerformedOnTheLoopsThread) {
  SourceLog log;
  CFRunLoopSourceContext context = LoggingContext(&log);
  Owned<CFRunLoopSourceRef> source(CFRunLoopSourceCreate(nullptr, 0, &context));
  std::promise<void> added;
  std::thread::id loopThread;
  LoopThread worker([&](CFRunLoopRef loop) {
    loopThread = std::this_thread::get_id();
    CFRunLoopAddSource(loop, source.get(), kCFRunLoopDefaultMode);
    added.set_value();
    // The perform also stops the loop, but a run asked to return after one source reports the
    // source it handled. The long limit means that only the signal can end the run in time.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e6, true), kCFRunLoopRunHandledSource);
    CFRunLoopRemoveSource(loop, source.get(), kCFRunLoopDefaultMode);
  });
  added.get_future().wait();
  // Signalling only marks the source as pending; a loop already asleep notices it when woken, so
  // the two calls go together and in this order.
  CFRunLoopSourceSignal(source.get());
  CFRunLoopWakeUp(worker.loop());
  worker.Join();
  EXPECT_EQ(log.performedOn, loopThread);
  EXPECT_EQ(log.scheduledIn, worker.loop());
  EXPECT_EQ(log.events, (std::vector<std::string>{"schedule kCFRunLoopDefaultMode", "perform",
                                                  "cancel kCFRunLoopDefaultMode"}));
  EXPECT_EQ(log.released, 0);
  // Dropping the last reference destroys the source, which is when its release callback runs. It
  // was still 0 after the removal because the test held on to the source.
  source = Owned<CFRunLoopSourceRef>();
  EXPECT_EQ(log.released, 1);
}

TEST(CFRunLoopTest, InvalidatedSourceLeavesTheLoopUnperformed) {
  SourceLog log;
  CFRunLoopSourceContext context = LoggingContext(&log);
  Owned<CFRunLoopSourceRef> source(CFRunLoopSourceCreate(nullptr, 0, &context));
  LoopThread worker([&](CFRunLoopRef loop) {
    CFRunLoopAddSource(loop, source.get(), kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(source.get());
    // The signal is already pending, and invalidation must discard it along with the source: no
    // perform is logged, and the emptied loop finishes at once. The later add is refused without a
    // second schedule event.
    CFRunLoopSourceInvalidate(source.get());
    EXPECT_FALSE(CFRunLoopContainsSource(loop, source.get(), kCFRunLoopDefaultMode));
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunFinished);
    // An invalid source is not added again.
    CFRunLoopAddSource(loop, source.get(), kCFRunLoopDefaultMode);
    EXPECT_FALSE(CFRunLoopContainsSource(loop, source.get(), kCFRunLoopDefaultMode));
  });
  worker.Join();
  EXPECT_FALSE(CFRunLoopSourceIsValid(source.get()));
  EXPECT_EQ(log.performed, 0);
  EXPECT_EQ(log.events, (std::vector<std::string>{"schedule kCFRunLoopDefaultMode",
                                                  "cancel kCFRunLoopDefaultMode"}));
  EXPECT_EQ(CFGetRetainCount(source.get()), 1);
}

TEST(CFRunLoopTest, SourcesOfAThreadThatEndsAreCancelledAndReleased) {
  SourceLog log;
  CFRunLoopSourceContext context = LoggingContext(&log);
  Owned<CFRunLoopSourceRef> source(CFRunLoopSourceCreate(nullptr, 0, &context));
  CFRunLoopRef kept = nullptr;
  std::thread([&] {
    kept = CFRunLoopGetCurrent();
    CFRetain(kept);
    CFRunLoopAddSource(kept, source.get(), kCFRunLoopDefaultMode);
  }).join();
  // The thread is gone, the loop lives on through the test's reference.
  EXPECT_TRUE(CFRunLoopContainsSource(kept, source.get(), kCFRunLoopDefaultMode));
  // Waking and stopping are still accepted on a loop whose thread is gone; neither may disturb the
  // source, which is cancelled only when the release below drops the last reference to the loop.
  CFRunLoopWakeUp(kept);
  CFRunLoopStop(kept);
  CFRelease(kept);
  EXPECT_EQ(CFGetRetainCount(source.get()), 1);
  EXPECT_EQ(log.events, (std::vector<std::string>{"schedule kCFRunLoopDefaultMode",
                                                  "cancel kCFRunLoopDefaultMode"}));

  // Without an extra reference the loop goes with its thread.
  std::thread([&] {
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopCommonModes);
  }).join();
  EXPECT_EQ(CFGetRetainCount(source.get()), 1);
  // The two events from the first loop plus one schedule and one cancel from the second.
  EXPECT_EQ(log.events.size(), 4u);
}

struct PipeLog {
  std::atomic<int> calls{0};
  std::atomic<CFOptionFlags> last{0};
  bool reenable = false;
  bool stop = true;
};

void OnDescriptor(CFFileDescriptorRef descriptor, CFOptionFlags types, void* info) {
  auto* log = static_cast<PipeLog*>(info);
  char byte;
  // Empties the pipe so that old data does not make it readable again. The loop ends when read
  // returns 0 at end of file or -1 on an empty pipe; the latter needs the descriptor to be
  // non-blocking, or the loop's thread would hang here.
  while (read(CFFileDescriptorGetNativeDescriptor(descriptor), &byte, 1) == 1) {
  }
  log->last = types;
  ++log->calls;
  if (log->reenable) {
    CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
  }
  if (log->stop) {
    CFRunLoopStop(CFRunLoopGetCurrent());
  }
}

TEST(CFRunLoopTest, DescriptorCallbacksAreOneShotAndComeOnTheLoopsThread) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  PipeLog log;
  CFFileDescriptorContext context{0, &log, nullptr, nullptr, nullptr};
  // The true argument hands the read end to the descriptor object, which closes it when
  // invalidated; the test itself closes only the write end.
  Owned<CFFileDescriptorRef> descriptor(
      CFFileDescriptorCreate(nullptr, fds[0], true, OnDescriptor, &context));
  Owned<CFRunLoopSourceRef> source(
      CFFileDescriptorCreateRunLoopSource(nullptr, descriptor.get(), 0));
  // Asking again yields the same source with a reference of its own, which the temporary Owned
  // gives back.
  EXPECT_EQ(
      Owned<CFRunLoopSourceRef>(CFFileDescriptorCreateRunLoopSource(nullptr, descriptor.get(), 0))
          .get(),
      source.get());
  std::promise<void> added;
  std::promise<void> firstSeen;
  std::promise<void> rearmed;
  LoopThread worker([&](CFRunLoopRef loop) {
    CFRunLoopAddSource(loop, source.get(), kCFRunLoopDefaultMode);
    // Adding the source is not enough: a callout comes only after the callbacks are enabled, and
    // each callout disables them again.
    CFFileDescriptorEnableCallBacks(descriptor.get(), kCFFileDescriptorReadCallBack);
    added.set_value();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e6, false), kCFRunLoopRunStopped);
    firstSeen.set_value();
    // Not re-enabled: more data brings no callout.
    rearmed.get_future().wait();
    // The byte \"y\" was written before rearmed was set, so the pipe is readable throughout this
    // run, and the run still has to time out. The write end may close meanwhile, which must not
    // bring a callout either.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(log.calls, 1);
    // Enabled again, from the loop's thread this time; a hang-up reads as readable.
    CFFileDescriptorEnableCallBacks(descriptor.get(), kCFFileDescriptorReadCallBack);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e6, true), kCFRunLoopRunHandledSource);
  });
  added.get_future().wait();
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  firstSeen.get_future().wait();
  // Safe to compare here because the worker is held at rearmed and cannot start another callout
  // yet.
  EXPECT_EQ(log.last, kCFFileDescriptorReadCallBack);
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  rearmed.set_value();
  close(fds[1]);
  worker.Join();
  EXPECT_EQ(log.calls, 2);

  CFFileDescriptorInvalidate(descriptor.get());
  EXPECT_FALSE(CFFileDescriptorIsValid(descriptor.get()));
  EXPECT_FALSE(CFRunLoopSourceIsValid(source.get()));
  // F_GETFD fails on a number that is no longer an open descriptor.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed on invalidation
}

TEST(CFRunLoopTest, ManyThreadsSignalOneLoop) {
  // Signals from many threads race with the loop's performs; every round is seen and nothing
  // is performed after its source was invalidated.
  SourceLog log;
  // The run has to survive many performs, so the perform must not stop it. The timer, with stopAt
  // left at 0, only adds its own callouts to the race.
  log.stopOnPerform = false;
  CFRunLoopSourceContext context = LoggingContext(&log);
  Owned<CFRunLoopSourceRef> source(CFRunLoopSourceCreate(nullptr, 0, &context));
  TimerLog ticks;
  CFRunLoopTimerContext timerContext{0, &ticks, nullptr, nullptr, nullptr};
  Owned<CFRunLoopTimerRef> timer(CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent(), 0.001, 0,
                                                      0, CountAndMaybeStop, &timerContext));
  std::promise<void> added;
  LoopThread worker([&](CFRunLoopRef loop) {
    CFRunLoopAddSource(loop, source.get(), kCFRunLoopDefaultMode);
    CFRunLoopAddTimer(loop, timer.get(), kCFRunLoopDefaultMode);
    added.set_value();
    CFRunLoopRun();
  });
  added.get_future().wait();
  std::vector<std::thread> signallers;
  // Four threads send 200 signals each. Signals that arrive before the loop gets to the source
  // merge into one perform, so 800 signals may give far fewer performs and the test does not
  // expect an exact count.
  for (int t = 0; t < 4; ++t) {
    signallers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        CFRunLoopSourceSignal(source.get());
        CFRunLoopWakeUp(worker.loop());
      }
    });
  }
  for (std::thread& t : signallers) {
    t.join();
  }
  // A last signal must still be seen after all the others.
  const int before = log.performed;
  CFRunLoopSourceSignal(source.get());
  CFRunLoopWakeUp(worker.loop());
  const auto deadline = std::chrono::steady_clock::now() + kCeiling;
  while (log.performed == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(log.performed, before);
  // Once source and timer are both gone the loop may finish by itself before the stop arrives. The
  // stop covers the case where it is still running, and Join accepts both.
  CFRunLoopSourceInvalidate(source.get());
  CFRunLoopTimerInvalidate(timer.get());
  CFRunLoopStop(worker.loop());
  worker.Join();
  EXPECT_GE(log.performed, 1);
}

TEST(CFRunLoopTest, MainRunLoopBelongsToTheMainThreadAndNeverRunsOutOfWork) {
  // The test body runs on the process's main thread.
  CFRunLoopRef main = CFRunLoopGetMain();
  EXPECT_EQ(CFRunLoopGetCurrent(), main);
  CFRunLoopRef seenFromWorker = nullptr;
  std::thread([&] {
    seenFromWorker = CFRunLoopGetMain();
    EXPECT_NE(CFRunLoopGetCurrent(), seenFromWorker);
  }).join();
  EXPECT_EQ(seenFromWorker, main);
  // Nothing was added to this mode, and on a worker's loop such a run finishes at once. The main
  // loop must wait instead, because blocks may still reach the main queue.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false), kCFRunLoopRunTimedOut);

  // Stopped from another thread while it runs with nothing in it but a timer that has fired.
  CFRunLoopTimerContext context{0, main, nullptr, nullptr, nullptr};
  Owned<CFRunLoopTimerRef> timer(CFRunLoopTimerCreate(
      nullptr, CFAbsoluteTimeGetCurrent(), 0, 0, 0,
      [](CFRunLoopTimerRef, void* info) {
        // The stopping thread is joined inside the callout, so the stop is in place before the
        // loop looks at what it has left. The fired timer alone would not end this run, as the
        // main loop does not finish when empty.
        std::thread([info] { CFRunLoopStop(static_cast<CFRunLoopRef>(info)); }).join();
      },
      &context));
  CFRunLoopAddTimer(main, timer.get(), kCFRunLoopCommonModes);
  CFRunLoopRun();
  EXPECT_FALSE(CFRunLoopTimerIsValid(timer.get()));
}

TEST(CFRunLoopTest, MainRunLoopRunsTheMainQueueOnTheMainThread) {
  const std::thread::id mainThread = std::this_thread::get_id();
  std::mutex lock;
  std::vector<std::string> ran;
  bool allOnMain = true;
  auto record = [&](std::string what) {
    std::lock_guard guard(lock);
    ran.push_back(std::move(what));
    allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
  };
  // Declared outside the block that starts it so that it can be joined after the run. The blocks
  // capture locals by reference, which works because the run returns only after the third and last
  // block.
  std::thread poster;
  dispatch_async(dispatch_get_main_queue(), [&] {
    record("first");
    // Posted from another thread while the main loop waits with nothing else to do.
    poster = std::thread([&] {
      dispatch_async(dispatch_get_main_queue(), [&] { record("second"); });
      dispatch_async(dispatch_get_main_queue(), [&] {
        record("third");
        CFRunLoopStop(CFRunLoopGetMain());
      });
    });
  });
  CFRunLoopRun();
  poster.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(allOnMain);
}

TEST(CFRunLoopTest, MainQueueBlockThatRunsANestedLoopDoesNotRunTheBlocksAfterIt) {
  std::vector<std::string> ran;
  dispatch_async(dispatch_get_main_queue(), [&] {
    ran.push_back("outer");
    // Queued while \"outer\" is still running. If the nested loop drained the queue, \"later\"
    // would be recorded first and its stop would cut the nested run short. Instead the nested run
    // times out, \"outer\" returns, and the drain already in progress goes on to \"later\", which
    // stops the outer run.
    dispatch_async(dispatch_get_main_queue(), [&] {
      ran.push_back("later");
      CFRunLoopStop(CFRunLoopGetMain());
    });
    const CFRunLoopRunResult nested = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false);
    ran.push_back(nested == kCFRunLoopRunTimedOut ? "nested timed out" : "nested ended early");
  });
  CFRunLoopRun();
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "nested timed out", "later"}));
}

TEST(CFRunLoopTest, MainQueueWaitsWhileTheMainLoopRunsInAnotherMode) {
  bool ran = false;
  dispatch_async(dispatch_get_main_queue(), [&] { ran = true; });
  Owned<CFRunLoopSourceRef> keep = KeepAlive();
  // Keeps the private mode from being empty. Without it the run could end at once, and finding the
  // block not run would prove little.
  CFRunLoopAddSource(CFRunLoopGetMain(), keep.get(), CFSTR("private mode"));
  EXPECT_EQ(CFRunLoopRunInMode(CFSTR("private mode"), 0.02, false), kCFRunLoopRunTimedOut);
  EXPECT_FALSE(ran);
  CFRunLoopRemoveSource(CFRunLoopGetMain(), keep.get(), CFSTR("private mode"));
  // The same block, still queued, runs as soon as the loop enters a common mode. Here ran needs no
  // lock, since the block runs on this very thread.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false), kCFRunLoopRunTimedOut);
  EXPECT_TRUE(ran);
}

}  // namespace
