/*
 * Checks the promises quelt::Signal makes about order, disconnection, threads and lifetime.
 * Handlers leave their traces in locals captured by reference, and the assertions compare these
 * after Emit returns, since handlers run inside the emitting call. The SignalConnection returned
 * by Connect controls how long a handler stays connected, so tests keep it in a named variable.
 * Where threads must meet at a given point, an Event orders them; the stress tests rely on atomics
 * and many repetitions instead.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A one-way flag that a thread can wait for with a ceiling.
class Event {
 public:
  void Set() {
    // The flag changes under the mutex, so a waiter cannot miss the notification between testing
    // it and going to sleep.
    std::lock_guard lock(m_mutex);
    m_set = true;
    m_cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds ceiling = 10s) {
    std::unique_lock lock(m_mutex);
    // The predicate makes a Set that came before Wait count at once and ignores spurious wakeups.
    // The result is false only when the ceiling passes with the flag still unset.
    return m_cv.wait_for(lock, ceiling, [this] { return m_set; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set = false;
};

TEST(Signal, CallsHandlersInConnectionOrder) {
  quelt::Signal<int, const std::string&> signal;
  // Emitting with no handler connected must be harmless.
  signal.Emit(1, "nobody listens");

  std::vector<std::string> calls;
  auto a = signal.Connect(
      [&](int n, const std::string& s) { calls.push_back("A" + std::to_string(n) + s); });
  auto b = signal.Connect(
      [&](int n, const std::string& s) { calls.push_back("B" + std::to_string(n) + s); });
  signal.Emit(1, "x");
  signal.Emit(2, "y");
  EXPECT_EQ(calls, (std::vector<std::string>{"A1x", "B1x", "A2y", "B2y"}));

  calls.clear();
  // Dropping A must leave B connected, so the third emission records B3z alone.
  a.Reset();
  EXPECT_FALSE(a.IsConnected());
  signal.Emit(3, "z");
  EXPECT_EQ(calls, std::vector<std::string>{"B3z"});
}

TEST(Signal, EmissionWorksOnTheListAsItStarted) {
  quelt::Signal<> signal;
  std::vector<std::string> calls;
  quelt::SignalConnection late;
  // Declared ahead of the first handler, which captures it by reference and is connected before
  // it. Connection order matters here: the first handler must run while the second is still
  // waiting its turn.
  quelt::SignalConnection second;
  auto first = signal.Connect([&] {
    calls.push_back("first");
    // Connected during the emission: not called by it.
    late = signal.Connect([&] { calls.push_back("late"); });
    // Disconnected before the emission reaches it: skipped.
    second.Reset();
  });
  second = signal.Connect([&] { calls.push_back("second"); });
  signal.Emit();
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  calls.clear();
  // With the first handler gone and the second already reset, the one connected during the earlier
  // emission is all that remains.
  first.Reset();
  signal.Emit();
  EXPECT_EQ(calls, std::vector<std::string>{"late"});
}

TEST(Signal, HandlerMayResetItsOwnConnection) {
  quelt::Signal<> signal;
  int calls = 0;
  bool finished = false;
  quelt::SignalConnection self;
  // The handler needs its own connection, so the variable exists before Connect and is captured by
  // reference. Writing `finished` after the Reset shows that the handler runs on to its end once
  // disconnected; the second Emit then finds nothing to call, which keeps the count at 1.
  self = signal.Connect([&] {
    ++calls;
    self.Reset();  // must not deadlock on the handler's own lock
    finished = true;
  });
  signal.Emit();
  signal.Emit();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(finished);
}

TEST(Signal, ResetFromAnotherThreadWaitsForTheRunningHandler) {
  quelt::Signal<> signal;
  Event entered;
  Event resetting;
  std::atomic<bool> returned{false};
  std::atomic<int> calls{0};
  auto connection = signal.Connect([&] {
    ++calls;
    entered.Set();
    // Holds the handler inside its call until the main thread is about to reset the connection.
    resetting.Wait();
    // Give a Reset that does not wait the chance to return first.
    std::this_thread::sleep_for(50ms);
    returned = true;
  });

  std::thread emitter([&] { signal.Emit(); });
  ASSERT_TRUE(entered.Wait());
  // Must come before Reset: a Reset that waits for the handler could not signal it afterwards, and
  // the handler would sit in its wait until the ceiling.
  resetting.Set();
  connection.Reset();
  EXPECT_TRUE(returned.load()) << "Reset returned while the handler was still running";
  emitter.join();

  // A further emission after Reset must not reach the handler, so the count stays at 1.
  signal.Emit();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Signal, OneHandlerNeverRunsOnTwoThreadsAtOnce) {
  quelt::Signal<int> signal;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> total{0};
  auto connection = signal.Connect([&](int) {
    // fetch_add gives the count before the increment, so anything but 0 means another thread is
    // already inside the handler.
    if (inside.fetch_add(1) != 0) {
      ++overlaps;
    }
    ++total;
    // Gives up the processor while still inside, which widens the window for an overlap.
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&signal] {
      for (int i = 0; i < 500; ++i) {
        signal.Emit(i);
      }
    });
  }
  for (auto& t : emitters) {
    t.join();
  }
  EXPECT_EQ(overlaps.load(), 0);
  // 4 threads with 500 emissions each make 2000 calls: serializing the handler must delay calls,
  // not drop them.
  EXPECT_EQ(total.load(), 2000);
}

TEST(Signal, ConnectAndResetRaceWithEmissions) {
  quelt::Signal<int> signal;
  std::atomic<bool> stop{false};
  std::atomic<long> sum{0};
  std::thread emitter([&] {
    while (!stop) {
      signal.Emit(1);
    }
  });
  for (int round = 0; round < 300; ++round) {
    auto captured = std::make_shared<int>(round);
    // Multiplying by 0 leaves the sum a plain count of calls, yet the handler still reads the
    // captured integer, so a call running too late would touch memory that was given up.
    auto connection = signal.Connect([&sum, captured](int v) { sum += v + *captured * 0; });
    std::this_thread::yield();
    connection.Reset();
    // After Reset the handler is not running: dropping what it captured is safe.
    captured.reset();
  }
  stop = true;
  emitter.join();
  // How many calls land between Connect and Reset depends on scheduling, so no number is checked.
  // The test passes by finishing without a crash or a deadlock.
  SUCCEED() << sum.load() << " calls";
}

TEST(Signal, DestroyedSignalLeavesConnectionsInert) {
  int calls = 0;
  // Lives outside the inner block so that it outlasts the signal; the Reset below then acts on a
  // connection whose signal is gone.
  quelt::SignalConnection connection;
  {
    quelt::Signal<> signal;
    connection = signal.Connect([&] { ++calls; });
    signal.Emit();
  }
  connection.Reset();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(connection.IsConnected());
}

TEST(Signal, MoveAssignmentDisconnectsTheHandlerHeldBefore) {
  quelt::Signal<> signal;
  std::vector<std::string> calls;
  auto connection = signal.Connect([&] { calls.push_back("old"); });
  // The new handler is connected before the assignment drops the old one, and the emission must
  // reach just the new one.
  connection = signal.Connect([&] { calls.push_back("new"); });
  signal.Emit();
  EXPECT_EQ(calls, std::vector<std::string>{"new"});

  // Moving hands the connection over without disconnecting: the source reports none, while the
  // handler is called again and adds a second "new".
  quelt::SignalConnection moved(std::move(connection));
  EXPECT_FALSE(connection.IsConnected());
  signal.Emit();
  EXPECT_EQ(calls, (std::vector<std::string>{"new", "new"}));
}

TEST(Signal, HandlerExceptionEndsThatEmissionOnly) {
  quelt::Signal<bool> signal;
  int after = 0;
  auto thrower = signal.Connect([](bool fail) {
    if (fail) {
      throw std::runtime_error("handler failed");
    }
  });
  auto counter = signal.Connect([&](bool) { ++after; });
  // The exception passes through Emit to the caller, and the counter, connected after the thrower,
  // is not reached.
  EXPECT_THROW(signal.Emit(true), std::runtime_error);
  EXPECT_EQ(after, 0);
  // The same two handlers are still connected, so an emission that does not throw gets to the
  // counter.
  signal.Emit(false);
  EXPECT_EQ(after, 1);
  thrower.Reset();  // the handler's lock was released by the throw
}

TEST(Signal, HandlerMayDestroyTheSignalsOwner) {
  struct Owner {
    quelt::Signal<> changed;
  };
  auto owner = std::make_shared<Owner>();
  int calls = 0;
  // Drops the last reference to the owner, and with it the signal, in the middle of its own
  // emission. The second handler must still be called, so the emission cannot depend on the signal
  // object staying alive.
  quelt::SignalConnection first = owner->changed.Connect([&] { owner.reset(); });
  quelt::SignalConnection second = owner->changed.Connect([&] { ++calls; });
  owner->changed.Emit();
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(Signal, HandlerMayForwardToAnotherSignal) {
  quelt::Signal<int> inner;
  quelt::Signal<int> outer;
  int seen = 0;
  // An emission started inside a handler of another signal must complete before the outer call
  // returns, so the value 9 has arrived when it is checked.
  auto forward = inner.Connect([&outer](int v) { outer.Emit(v); });
  auto sink = outer.Connect([&](int v) { seen = v; });
  inner.Emit(9);
  EXPECT_EQ(seen, 9);
}

}  // namespace
