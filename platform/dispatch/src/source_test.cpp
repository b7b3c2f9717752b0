/*
 * Checks dispatch sources against real kernel events: timers, pipes, sockets, file changes and
 * signals, each with its own group of tests. A test creates a source, which starts suspended, sets
 * handlers that record what they see, resumes it, causes the event and then waits on a Counter
 * with a time limit. Handlers run on other threads except in the main queue test, and they capture
 * the test's locals by reference. A test therefore has to see the cancel handler run before those
 * locals, the descriptor or the queue go away. CancelAndWait does this for most tests, and
 * VnodeWatch and TempDir wrap the setup of the file tests.
 */
#include <dispatch/dispatch.h>
#include <dispatch/mainQueueDrain.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

using dispatch_test::Counter;
using namespace std::chrono_literals;

// Durations convert to nanoseconds at the call, so In(5ms) asks dispatch_time for 5,000,000 ns
// from now.
dispatch_time_t In(std::chrono::nanoseconds delay) {
  return dispatch_time(DISPATCH_TIME_NOW, delay.count());
}

// Cancels the source, waits for its cancel handler and releases it.
void CancelAndWait(dispatch_source_t source) {
  // The source must not be suspended here, since the cancel handler would then wait for a resume
  // and the wait below would time out. Any cancel handler set earlier is replaced. Once the wait
  // succeeds no event handler is running or will start, so the caller may let go of whatever the
  // handlers use.
  Counter cancelled;
  dispatch_source_set_cancel_handler(source, [&] { cancelled.Add(); });
  dispatch_source_cancel(source);
  ASSERT_TRUE(cancelled.WaitFor(1));
  dispatch_release(source);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the name must be a writable array; m_path
    // keeps a copy after the array is gone.
    char name[] = "/tmp/dispatch_test.XXXXXX";
    m_path = mkdtemp(name);
  }
  ~TempDir() {
    // The error_code overloads report a missing path instead of throwing, which matters in a
    // destructor and because several tests have already removed or renamed what is deleted here.
    std::error_code ignored;
    // This is the name the FolderRenamed case uses between its two renames; the folder is still
    // there only if the second rename did not succeed.
    std::filesystem::remove_all(m_path + ".moved", ignored);
    std::filesystem::remove_all(m_path, ignored);
  }
  std::string Path(const std::string& name) const { return m_path + "/" + name; }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// Opening with "w" truncates an existing file in place and keeps its inode, so a source watching
// the file sees a write and not a replacement. The function returns void because ASSERT_NE needs
// that.
void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

// ---- Creation -----------------------------------------------------------------

TEST(SourceCreate, RefusesBadHandlesAndKeepsGoodOnes) {
  // Each call must give null instead of a source that could not deliver: a descriptor number that
  // is not open, a signal that cannot be caught, signal number 0, a vnode mask of 0x1000, and a
  // null type.
  EXPECT_EQ(dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, 987654, 0, nullptr), nullptr);
  EXPECT_EQ(dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGKILL, 0, nullptr), nullptr);
  EXPECT_EQ(dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, 0, 0, nullptr), nullptr);
  EXPECT_EQ(dispatch_source_create(DISPATCH_SOURCE_TYPE_VNODE, 0, 0x1000, nullptr), nullptr);
  EXPECT_EQ(dispatch_source_create(nullptr, 0, 0, nullptr), nullptr);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  dispatch_source_t read = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, fds[0], 0, nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(dispatch_source_get_handle(read), static_cast<uintptr_t>(fds[0]));
  EXPECT_EQ(dispatch_source_testcancel(read), 0);
  // A new source is suspended, and without this resume the cancel handler that CancelAndWait waits
  // for would not run.
  dispatch_resume(read);
  CancelAndWait(read);
  // The pipe is closed only after the cancel handler has run, so the source is no longer watching
  // a descriptor number that the system may hand out again.
  close(fds[0]);
  close(fds[1]);
}

// ---- Timers -------------------------------------------------------------------

TEST(TimerSource, RepeatsAtItsIntervalAndAOneShotFiresOnce) {
  dispatch_queue_t queue = dispatch_queue_create(nullptr, DISPATCH_QUEUE_SERIAL);
  Counter repeating;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  // The data is the number of fires since the last delivery, so the counter adds up fires and not
  // handler calls: deliveries of 1, 1 and 3 already satisfy the wait for 5.
  dispatch_source_set_event_handler(timer, [&] { repeating.Add(dispatch_source_get_data(timer)); });
  dispatch_source_set_timer(timer, In(5ms), 5 * NSEC_PER_MSEC, 0);
  dispatch_resume(timer);
  EXPECT_TRUE(repeating.WaitFor(5));
  CancelAndWait(timer);

  Counter once;
  dispatch_source_t oneShot = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  dispatch_source_set_event_handler(oneShot, [&] { once.Add(); });
  // An interval of 0 makes a timer that fires once.
  dispatch_source_set_timer(oneShot, DISPATCH_TIME_NOW, 0, 0);
  dispatch_resume(oneShot);
  ASSERT_TRUE(once.WaitFor(1));
  // A later deadline on the same serial queue: had the one-shot repeated, it
  // would have fired again by then.
  Counter later;
  dispatch_after(In(50ms), queue, [&] { later.Add(); });
  ASSERT_TRUE(later.WaitFor(1));
  EXPECT_EQ(once.Value(), 1);
  CancelAndWait(oneShot);
  // The queue is released last, when both sources that target it have finished cancelling.
  dispatch_release(queue);
}

TEST(TimerSource, HandlerNeverOverlapsItselfAndLateFiresAreMerged) {
  // On the concurrent global queue, a 1 ms timer whose handler takes 15 ms.
  std::atomic<int> running{0};
  // The handler runs on pool threads while the test thread reads the results, hence the atomics.
  std::atomic<bool> overlapped{false};
  std::atomic<uint64_t> largestData{0};
  Counter runs;
  dispatch_source_t timer =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_global_queue(0, 0));
  dispatch_source_set_event_handler(timer, [&] {
    // fetch_add returns the previous count, so anything but 0 means that another call of the
    // handler has not yet returned.
    if (running.fetch_add(1) != 0) {
      overlapped = true;
    }
    uint64_t data = dispatch_source_get_data(timer);
    // The compare and the store are two separate steps, which is enough as long as the handler
    // does not overlap itself, the very thing checked above.
    if (data > largestData) {
      largestData = data;
    }
    // With a fire every 1 ms, a sleep of 15 ms lets roughly 15 fires pile up. They must arrive as
    // one later delivery whose data is well above 1.
    std::this_thread::sleep_for(15ms);
    running.fetch_sub(1);
    runs.Add();
  });
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
  dispatch_resume(timer);
  EXPECT_TRUE(runs.WaitFor(4));
  CancelAndWait(timer);
  EXPECT_FALSE(overlapped);
  EXPECT_GT(largestData.load(), 1u) << "fires during the handler come as one delivery";
}

TEST(TimerSource, SuspendedTimerWaitsAndDeliversWhatItMissedOnResume) {
  // Guards the vector, because the test reads it while the timer is still live and may be adding
  // to it.
  std::mutex mutex;
  std::vector<uintptr_t> deliveries;  // data of each delivery
  Counter runs;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, nullptr);
  dispatch_source_set_event_handler(timer, [&] {
    {
      std::lock_guard lock(mutex);
      // The entry is stored before the run is counted, so the vector holds at least as many
      // entries as runs.Value() reports.
      deliveries.push_back(dispatch_source_get_data(timer));
    }
    runs.Add();
  });
  dispatch_source_set_timer(timer, In(2ms), 2 * NSEC_PER_MSEC, 0);
  dispatch_resume(timer);
  ASSERT_TRUE(runs.WaitFor(1));
  dispatch_suspend(timer);
  long before = runs.Value();  // a delivery under way may still add one
  std::this_thread::sleep_for(30ms);
  long during = runs.Value();
  EXPECT_LE(during, before + 1);
  // Balances the suspend and lets the fires gathered in the meantime through.
  dispatch_resume(timer);
  // A fire merged just before the suspend may come first; the missed ones
  // follow at once.
  ASSERT_TRUE(runs.WaitFor(during + 3));
  uintptr_t largest = 0;
  {
    std::lock_guard lock(mutex);
    // Entries before index `during` were counted before the resume and are skipped. With during =
    // 1, the search covers deliveries[1] onwards, which includes the merged one.
    for (size_t i = static_cast<size_t>(during); i < deliveries.size(); ++i) {
      largest = std::max(largest, deliveries[i]);
    }
  }
  // A pause of 30 ms at one fire per 2 ms misses about 15. The bound of 5 leaves room for a slow
  // machine, yet is far above the 1 of an ordinary delivery.
  EXPECT_GE(largest, 5u) << "about 15 fires were missed";
  CancelAndWait(timer);
}

TEST(TimerSource, SetTimerReplacesTheScheduleAndForeverDisarms) {
  Counter runs;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, nullptr);
  dispatch_source_set_event_handler(timer, [&] { runs.Add(); });
  // This first fire is an hour away, so a run seen below can only come from a later schedule.
  dispatch_source_set_timer(timer, In(3600s), 0, 0);
  dispatch_resume(timer);
  // Disarming and then arming again shows that a timer set to DISPATCH_TIME_FOREVER is still
  // usable.
  dispatch_source_set_timer(timer, DISPATCH_TIME_FOREVER, 0, 0);
  dispatch_source_set_timer(timer, In(5ms), 0, 0);
  EXPECT_TRUE(runs.WaitFor(1));
  // A wall-clock start.
  dispatch_source_set_timer(timer, dispatch_walltime(nullptr, 5 * NSEC_PER_MSEC), 0, 0);
  EXPECT_TRUE(runs.WaitFor(2));
  CancelAndWait(timer);
}

// The thread an event wakes runs the jobs the event made, and nobody polls meanwhile: a
// handler that waits for a later event, in a wait the pool cannot see or in a dispatch wait,
// must still get it.
TEST(TimerSource, AHandlerWaitingForALaterTimerGetsIt) {
  // The first pass waits on a plain condition variable, which the pool knows nothing of; the
  // second uses dispatch_semaphore_wait, which announces its blocking through a BlockingScope.
  for (const bool dispatchWait : {false, true}) {
    SCOPED_TRACE(dispatchWait ? "dispatch wait" : "condition variable");
    // Both timers target a concurrent queue. On a serial one the second handler could not start
    // until the first returned, and the first is waiting for it.
    dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    dispatch_semaphore_t signalled = dispatch_semaphore_create(0);
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
    std::atomic<bool> got{false};
    Counter done;
    dispatch_source_t first = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, global);
    dispatch_source_set_event_handler(first, [&] {
      if (dispatchWait) {
        // The semaphore wait returns 0 when signalled and nonzero on timeout, so `got` is true
        // only if the second timer fired in time.
        got = dispatch_semaphore_wait(signalled, In(dispatch_test::kCeiling)) == 0;
      } else {
        std::unique_lock lock(mutex);
        // The predicate covers the order in which the second handler runs before this wait begins:
        // `fired` is then already true and the wait returns at once.
        got = cv.wait_for(lock, dispatch_test::kCeiling, [&] { return fired; });
      }
      done.Add();
    });
    dispatch_source_t second = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, global);
    dispatch_source_set_event_handler(second, [&] {
      if (dispatchWait) {
        dispatch_semaphore_signal(signalled);
      } else {
        std::lock_guard lock(mutex);
        fired = true;
        cv.notify_all();
      }
    });
    // An interval of DISPATCH_TIME_FOREVER gives a single fire. The first handler starts at about
    // 10 ms and is already waiting when the second timer is due at 30 ms.
    dispatch_source_set_timer(first, In(10ms), DISPATCH_TIME_FOREVER, 0);
    dispatch_source_set_timer(second, In(30ms), DISPATCH_TIME_FOREVER, 0);
    const auto started = std::chrono::steady_clock::now();
    dispatch_resume(first);
    dispatch_resume(second);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_TRUE(got);
    // `got` only tells that the event came within the ceiling; this bound also catches an event
    // that was held up and arrived late. About 30 ms is expected.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    CancelAndWait(first);
    CancelAndWait(second);
    // Both handlers use the semaphore, so it goes only after both sources are cancelled.
    dispatch_release(signalled);
  }
}

// ---- Cancellation -------------------------------------------------------------

TEST(SourceCancel, CancelHandlerRunsOnceAfterTheRunningEventHandlerReturned) {
  std::atomic<bool> inHandler{false};
  std::atomic<bool> cancelDuringHandler{false};
  Counter entered;
  Counter proceed;
  Counter cancelRuns;
  dispatch_source_t timer =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_global_queue(0, 0));
  dispatch_source_set_event_handler(timer, [&] {
    inHandler = true;
    entered.Add();
    // Holds the event handler open until the test allows it to return, so the cancel below is
    // certain to arrive while it is running.
    proceed.WaitFor(1);
    inHandler = false;
  });
  dispatch_source_set_cancel_handler(timer, [&] {
    if (inHandler) {
      cancelDuringHandler = true;
    }
    // The source must already count as cancelled when its cancel handler runs.
    EXPECT_NE(dispatch_source_testcancel(timer), 0);
    cancelRuns.Add();
  });
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
  dispatch_resume(timer);
  ASSERT_TRUE(entered.WaitFor(1));
  dispatch_source_cancel(timer);
  // A repeated cancel must not bring a second run of the cancel handler; the last check of the
  // test counts the runs.
  dispatch_source_cancel(timer);
  EXPECT_NE(dispatch_source_testcancel(timer), 0);
  // Gives a cancel handler that runs too early time to show itself. The timer is also due about
  // ten more times meanwhile, and none of those fires may start the event handler again.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancelRuns.Value(), 0) << "the event handler is still running";
  proceed.Add();
  ASSERT_TRUE(cancelRuns.WaitFor(1));
  EXPECT_FALSE(cancelDuringHandler);
  EXPECT_EQ(entered.Value(), 1) << "no event handler starts after the cancel";
  // The cancel handler has already run, so a plain release is enough here.
  dispatch_release(timer);
  EXPECT_EQ(cancelRuns.Value(), 1);
}

TEST(SourceCancel, SuspendedSourceRunsItsCancelHandlerWhenResumed) {
  Counter cancelled;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, nullptr);
  // The _f form takes a plain function, so the counter reaches it through the context set on the
  // next line. That context has to be in place before the resume lets the handler run.
  dispatch_source_set_cancel_handler_f(timer, [](void* c) { static_cast<Counter*>(c)->Add(); });
  dispatch_set_context(timer, &cancelled);
  // Cancelling does not lift the suspension; only the resume below does.
  dispatch_source_cancel(timer);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancelled.Value(), 0) << "created suspended: the cancel handler waits";
  dispatch_resume(timer);
  EXPECT_TRUE(cancelled.WaitFor(1));
  dispatch_release(timer);
}

TEST(SourceCancel, FromInsideTheEventHandlerAndReleaseInTheCancelHandler) {
  Counter cancelled;
  // A plain int is enough: the test reads it after the cancel handler has run, and no event
  // handler runs from then on.
  int runs = 0;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, nullptr);
  dispatch_source_set_event_handler(timer, [&] {
    ++runs;
    // The timer would otherwise fire again after 1 ms, so the final count of 1 shows that a cancel
    // from within the handler stops all later calls.
    dispatch_source_cancel(timer);
  });
  dispatch_source_set_cancel_handler(timer, [&] {
    dispatch_release(timer);  // the cancel handler may drop the last reference
    // The captured reference is used after the release, so the closure has to outlive the source's
    // last reference until this handler returns. The test body must not release the timer again.
    cancelled.Add();
  });
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
  dispatch_resume(timer);
  ASSERT_TRUE(cancelled.WaitFor(1));
  EXPECT_EQ(runs, 1);
}

// ---- Descriptors --------------------------------------------------------------

TEST(ReadSource, ReportsBytesAndRepeatsWhileReadableThenEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The serial queue keeps handler calls in order and one at a time, so the vector needs no lock.
  dispatch_queue_t queue = dispatch_queue_create(nullptr, DISPATCH_QUEUE_SERIAL);
  std::vector<uintptr_t> data;
  Counter runs;
  dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, fds[0], 0, queue);
  dispatch_source_set_event_handler(source, [&] {
    uintptr_t available = dispatch_source_get_data(source);
    data.push_back(available);
    char buffer[2];
    if (available > 0) {
      ASSERT_EQ(read(fds[0], buffer, 2), 2);  // leave the rest: we are called again
    }
    runs.Add();
  });
  // All four bytes are in the pipe before the source is resumed, so the first delivery sees 4. The
  // handler reads 2, the second delivery sees the 2 left over, and the pipe is then empty.
  ASSERT_EQ(write(fds[1], "abcd", 4), 4);
  dispatch_resume(source);
  ASSERT_TRUE(runs.WaitFor(2));
  // Closing the last write end makes the empty pipe readable again as end of file, which is
  // delivered with data 0.
  close(fds[1]);
  ASSERT_TRUE(runs.WaitFor(3));
  // End of file stays readable, so deliveries go on. The suspend stops new ones and the empty
  // dispatch_sync waits out one already on the queue; after that the vector can be read without a
  // race, and it may hold more than three entries.
  dispatch_suspend(source);
  dispatch_sync(queue, [] {});
  ASSERT_GE(data.size(), 3u);
  EXPECT_EQ(data[0], 4u);
  EXPECT_EQ(data[1], 2u);
  EXPECT_EQ(data[2], 0u) << "end of file";
  // Balances the suspend, as the cancel handler would otherwise not run.
  dispatch_resume(source);
  CancelAndWait(source);
  close(fds[0]);
  dispatch_release(queue);
}

TEST(ReadWriteSource, BothOnOneSocketAndWriteFiresWhenRoomComesBack) {
  int fds[2];
  // The sockets must be nonblocking, or the loop that fills the buffer would hang in write instead
  // of ending when it is full.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  // Fill the socket until a write would block.
  std::vector<char> chunk(4096, 'x');
  long filled = 0;
  while (write(fds[0], chunk.data(), chunk.size()) > 0) {
    filled += static_cast<long>(chunk.size());
  }
  // Each handler suspends its source at its first event, so that a source
  // that stays ready does not keep calling it.
  Counter writable;
  Counter readable;
  dispatch_source_t writer = dispatch_source_create(DISPATCH_SOURCE_TYPE_WRITE, fds[0], 0, nullptr);
  dispatch_source_t reader = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, fds[0], 0, nullptr);
  dispatch_source_set_event_handler(writer, [&] {
    EXPECT_GT(dispatch_source_get_data(writer), 0u);
    // The suspend comes before the count, so once the test sees the count the source is already
    // suspended and its later resume is balanced.
    dispatch_suspend(writer);
    writable.Add();
  });
  dispatch_source_set_event_handler(reader, [&] {
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    dispatch_suspend(reader);
    readable.Add();
  });
  dispatch_resume(writer);
  dispatch_resume(reader);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(writable.Value(), 0) << "the socket is full";
  // One byte from the peer makes the same descriptor readable while it is still not writable; only
  // the reader may fire.
  ASSERT_EQ(write(fds[1], "r", 1), 1);
  EXPECT_TRUE(readable.WaitFor(1));
  // Drain the peer: room comes back.
  std::vector<char> sink(65536);
  while (filled > 0) {
    ssize_t n = read(fds[1], sink.data(), sink.size());
    if (n <= 0) {
      // Nothing to read just now: wait up to 100 ms for more and try again.
      struct pollfd p {
        fds[1], POLLIN, 0
      };
      poll(&p, 1, 100);
      continue;
    }
    filled -= n;
  }
  EXPECT_TRUE(writable.WaitFor(1));
  // Both are suspended now: cancel them, and their cancel handlers run when
  // they are resumed.
  Counter cancelled;
  for (dispatch_source_t source : {writer, reader}) {
    dispatch_source_set_cancel_handler(source, [&] { cancelled.Add(); });
    // The cancel comes before the resume, so lifting the suspension leads to the cancel handler
    // and not to another event. The counts of 1 checked below depend on this order.
    dispatch_source_cancel(source);
    dispatch_resume(source);
  }
  EXPECT_TRUE(cancelled.WaitFor(2));
  EXPECT_EQ(writable.Value(), 1);
  EXPECT_EQ(readable.Value(), 1);
  dispatch_release(writer);
  dispatch_release(reader);
  close(fds[0]);
  close(fds[1]);
}

// ---- Vnodes -------------------------------------------------------------------

// A resumed vnode source on `path` for `mask`, gathering every flag it reports.
class VnodeWatch {
 public:
  // A constructor cannot use ASSERT, so a failure leaves Fd() negative or Source() null, and the
  // test checks both before it goes on.
  VnodeWatch(const std::string& path, unsigned long mask)
      : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (m_fd < 0) {
      return;
    }
    m_source = dispatch_source_create(DISPATCH_SOURCE_TYPE_VNODE, m_fd, mask, nullptr);
    if (!m_source) {
      return;
    }
    dispatch_source_set_event_handler(m_source, [this] {
      // The flags are merged before the run is counted, so a waiter woken by the count finds them
      // in m_flags.
      m_flags |= dispatch_source_get_data(m_source);
      m_runs.Add();
    });
    dispatch_resume(m_source);
  }
  ~VnodeWatch() {
    if (m_source) {
      // The event handler uses `this`, so cancelling must finish before the members go away and
      // before the descriptor is closed.
      CancelAndWait(m_source);
    }
    if (m_fd >= 0) {
      close(m_fd);
    }
  }
  // The handler holds the address of this object and the object owns its descriptor, so a copy
  // would close the descriptor twice.
  VnodeWatch(const VnodeWatch&) = delete;
  VnodeWatch& operator=(const VnodeWatch&) = delete;

  int Fd() const { return m_fd; }
  dispatch_source_t Source() const { return m_source; }
  unsigned long Flags() const { return m_flags; }
  // Until every flag of `wanted` has been reported, or the ceiling.
  void WaitFor(unsigned long wanted) {
    auto until = std::chrono::steady_clock::now() + dispatch_test::kCeiling;
    while ((m_flags & wanted) != wanted && std::chrono::steady_clock::now() < until) {
      // An event may arrive between the check of the flags and the reading of Value(), and the
      // wait would then be for a run that may not come. The 100 ms limit makes the loop look at
      // the flags again. A timeout is not reported; callers check Flags().
      m_runs.WaitFor(m_runs.Value() + 1, 100ms);
    }
  }

 private:
  int m_fd;
  dispatch_source_t m_source = nullptr;
  std::atomic<unsigned long> m_flags{0};
  Counter m_runs;
};

struct VnodeCase {
  const char* name;
  bool folder;  // watch the folder instead of the file
  std::function<void(const TempDir&)> change;
  unsigned long expected;  // flags that must be reported
};

// GoogleTest finds this by argument type and prints the case's name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const VnodeCase& c, std::ostream* os) {
  *os << c.name;
}

class VnodeSource : public ::testing::TestWithParam<VnodeCase> {};

TEST_P(VnodeSource, ReportsTheChange) {
  const VnodeCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.Path("file"), "one");
  const unsigned long mask = DISPATCH_VNODE_DELETE | DISPATCH_VNODE_WRITE | DISPATCH_VNODE_EXTEND |
                             DISPATCH_VNODE_ATTRIB | DISPATCH_VNODE_LINK | DISPATCH_VNODE_RENAME |
                             DISPATCH_VNODE_REVOKE;
  // Declared after the folder and so destroyed before it: the source is cancelled before TempDir
  // deletes the files, and the cleanup is not taken for a change.
  VnodeWatch watch(c.folder ? dir.path() : dir.Path("file"), mask);
  ASSERT_GE(watch.Fd(), 0);
  ASSERT_NE(watch.Source(), nullptr);
  c.change(dir);
  watch.WaitFor(c.expected);
  // Only the expected bits are compared, because one change may rightly report others as well.
  EXPECT_EQ(watch.Flags() & c.expected, c.expected) << "got " << std::hex << watch.Flags();
}

// The last argument turns each case's name into the end of the test's name, so names must be
// unique and made of characters valid there.
INSTANTIATE_TEST_SUITE_P(
    Changes, VnodeSource,
    ::testing::Values(
        VnodeCase{"Append", false,
                  [](const TempDir& d) {
                    FILE* f = fopen(d.Path("file").c_str(), "a");
                    fputs("more", f);
                    fclose(f);
                  },
                  DISPATCH_VNODE_WRITE | DISPATCH_VNODE_EXTEND},
        VnodeCase{"Delete", false, [](const TempDir& d) { unlink(d.Path("file").c_str()); },
                  DISPATCH_VNODE_DELETE},
        VnodeCase{"RenameAway", false,
                  [](const TempDir& d) { rename(d.Path("file").c_str(), d.Path("moved").c_str()); },
                  DISPATCH_VNODE_RENAME},
        VnodeCase{"RenameOver", false,
                  [](const TempDir& d) {
                    // The descriptor stays with the old file, which loses its only name when the
                    // new one takes its place. That is why a deletion is expected and not a
                    // rename.
                    WriteFile(d.Path("file.tmp"), "two");
                    rename(d.Path("file.tmp").c_str(), d.Path("file").c_str());
                  },
                  DISPATCH_VNODE_DELETE},
        VnodeCase{"Chmod", false, [](const TempDir& d) { chmod(d.Path("file").c_str(), 0600); },
                  DISPATCH_VNODE_ATTRIB},
        VnodeCase{"EntryAddedToFolder", true,
                  [](const TempDir& d) { WriteFile(d.Path("new"), "x"); }, DISPATCH_VNODE_WRITE},
        VnodeCase{"FolderRemoved", true,
                  [](const TempDir& d) {
                    // rmdir only removes an empty folder, so the file has to go first.
                    unlink(d.Path("file").c_str());
                    rmdir(d.path().c_str());
                  },
                  DISPATCH_VNODE_DELETE},
        VnodeCase{"FolderRenamed", true,
                  [](const TempDir& d) {
                    rename(d.path().c_str(), (d.path() + ".moved").c_str());
                    // Moves the folder back so that TempDir finds it under its own path.
                    rename((d.path() + ".moved").c_str(), d.path().c_str());
                  },
                  DISPATCH_VNODE_RENAME}),
    [](const auto& info) { return std::string(info.param.name); });

// What happens to the files in a folder is not the folder's change: a folder's source
// reports neither their writes nor their attributes. Each case changes a file in the folder,
// then the folder itself in a way reported under another flag; the kernel tells of changes
// in order, so once the second is reported the first would have been.
struct FolderNoiseCase {
  const char* name;
  std::function<void(const TempDir&)> noise;
  // Must share no bit with fenceFlag, since the test demands that one be absent and the other
  // present.
  unsigned long notReported;
  std::function<void(const TempDir&)> fence;
  unsigned long fenceFlag;
};

void PrintTo(const FolderNoiseCase& c, std::ostream* os) {
  *os << c.name;
}

class FolderSourceNoise : public ::testing::TestWithParam<FolderNoiseCase> {};

TEST_P(FolderSourceNoise, ChangesOfTheFilesInAFolderAreNotTheFolders) {
  const FolderNoiseCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.Path("file"), "one");
  // The mask includes the flags that must stay away, so their absence shows how the source treats
  // files in the folder and is not an effect of the mask.
  VnodeWatch watch(dir.path(),
                   DISPATCH_VNODE_WRITE | DISPATCH_VNODE_EXTEND | DISPATCH_VNODE_ATTRIB);
  ASSERT_GE(watch.Fd(), 0);
  ASSERT_NE(watch.Source(), nullptr);
  for (int i = 0; i < 20; ++i) {
    c.noise(dir);
  }
  c.fence(dir);
  watch.WaitFor(c.fenceFlag);
  EXPECT_TRUE(watch.Flags() & c.fenceFlag) << "got " << std::hex << watch.Flags();
  // This says something only because the fence has been reported by now; without it, the noise
  // might merely not have arrived yet.
  EXPECT_EQ(watch.Flags() & c.notReported, 0u) << "got " << std::hex << watch.Flags();
}

INSTANTIATE_TEST_SUITE_P(
    FilesInTheFolder, FolderSourceNoise,
    ::testing::Values(
        FolderNoiseCase{"WrittenInPlace",
                        [](const TempDir& d) {
                          FILE* f = fopen(d.Path("file").c_str(), "a");
                          fputs("more", f);
                          fclose(f);
                        },
                        DISPATCH_VNODE_WRITE | DISPATCH_VNODE_EXTEND,
                        [](const TempDir& d) { chmod(d.path().c_str(), 0700); },
                        DISPATCH_VNODE_ATTRIB},
        FolderNoiseCase{"AttributesChanged",
                        [](const TempDir& d) { chmod(d.Path("file").c_str(), 0600); },
                        DISPATCH_VNODE_ATTRIB,
                        [](const TempDir& d) { WriteFile(d.Path("new"), "x"); },
                        DISPATCH_VNODE_WRITE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VnodeSourceMask, OnlyMaskedFlagsAreReportedAndSuspendedEventsWait) {
  TempDir dir;
  WriteFile(dir.Path("file"), "one");
  // The open descriptor keeps the file's inode alive after the unlink below, so the source still
  // has something to refer to.
  int fd = open(dir.Path("file").c_str(), O_RDONLY | O_CLOEXEC);
  std::atomic<unsigned long> flags{0};
  Counter runs;
  dispatch_source_t source =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_VNODE, fd, DISPATCH_VNODE_DELETE, nullptr);
  dispatch_source_set_event_handler(source, [&] {
    flags |= dispatch_source_get_data(source);
    runs.Add();
  });
  // Still suspended (as created): the events wait for the resume.
  WriteFile(dir.Path("file"), "two");  // a write: not in the mask
  unlink(dir.Path("file").c_str());
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs.Value(), 0);
  dispatch_resume(source);
  ASSERT_TRUE(runs.WaitFor(1));
  // An exact comparison, unlike the one in ReportsTheChange: the write made before the unlink must
  // leave no trace in the data.
  EXPECT_EQ(flags.load(), DISPATCH_VNODE_DELETE);
  CancelAndWait(source);
  close(fd);
}

// ---- Signals ------------------------------------------------------------------

TEST(SignalSource, CountsSignalsFromAnyThreadAndKeepsTheProcessAlive) {
  // A thread started before the source does not block the signal: a signal
  // that lands there still reaches the source.
  std::atomic<bool> stop{false};
  // The thread stores its id before it sets `started`, so after the loop below the id is valid for
  // pthread_kill.
  std::atomic<pthread_t> otherId{};
  std::atomic<bool> started{false};
  std::thread other([&] {
    otherId = pthread_self();
    started = true;
    while (!stop) {
      std::this_thread::sleep_for(1ms);
    }
  });
  while (!started) {
    std::this_thread::yield();
  }
  Counter received;
  dispatch_source_t source =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGUSR1, 0, nullptr);
  ASSERT_NE(source, nullptr);
  // The data is the number of signals in the delivery, so the counter adds up signals even if
  // several come together.
  dispatch_source_set_event_handler(source,
                                    [&] { received.Add(dispatch_source_get_data(source)); });
  dispatch_resume(source);
  // SIGUSR1 would end the process by default. Each signal is awaited before the next is sent,
  // because a standard signal that is already pending is not queued a second time and the total
  // would fall short. The three calls aim at the process, at the other thread and at this thread.
  kill(getpid(), SIGUSR1);
  ASSERT_TRUE(received.WaitFor(1));
  pthread_kill(otherId.load(), SIGUSR1);
  ASSERT_TRUE(received.WaitFor(2));
  raise(SIGUSR1);
  EXPECT_TRUE(received.WaitFor(3));
  stop = true;
  other.join();
  CancelAndWait(source);
}

// ---- Queues -------------------------------------------------------------------

TEST(SourceOnMainQueue, HandlerRunsWhereTheMainQueueIsDrained) {
  Counter runs;
  // Needs no lock, since the handler is expected to run on this very thread, inside
  // dispatch_main_queue_drain.
  std::thread::id ranOn;
  dispatch_source_t timer =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
  dispatch_source_set_event_handler(timer, [&] {
    ranOn = std::this_thread::get_id();
    runs.Add();
  });
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 0, 0);
  dispatch_resume(timer);
  auto until = std::chrono::steady_clock::now() + dispatch_test::kCeiling;
  while (runs.Value() == 0 && std::chrono::steady_clock::now() < until) {
    // The wakeup descriptor becomes readable when the main queue has work. The 100 ms limit lets
    // the loop check its deadline again.
    pollfd p{dispatch_main_queue_wakeup_fd(), POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      dispatch_main_queue_drain();
    }
  }
  ASSERT_EQ(runs.Value(), 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  Counter cancelled;
  // CancelAndWait would not do here: it blocks this thread, which is the one that has to drain the
  // main queue for the cancel handler to run.
  dispatch_source_set_cancel_handler(timer, [&] { cancelled.Add(); });
  dispatch_source_cancel(timer);
  while (cancelled.Value() == 0 && std::chrono::steady_clock::now() < until) {
    pollfd p{dispatch_main_queue_wakeup_fd(), POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      dispatch_main_queue_drain();
    }
  }
  EXPECT_EQ(cancelled.Value(), 1);
  dispatch_release(timer);
}

}  // namespace
