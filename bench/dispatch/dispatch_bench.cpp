// Speed and idle cost of the dispatch stand-in.
//
// Goals:
//  1. dispatch_async_f of empty work: blocks per second onto the global queue
//     and onto a serial queue, beside a plain std::mutex +
//     std::condition_variable FIFO feeding one thread (BM_MutexCondvarFifo):
//     the global queue at least as fast as that FIFO, the serial queue within
//     1.5x of it.
//  2. Timer lateness with 1,000 armed timers: p99 at most twice what a bare
//     timerfd allows (BM_BareTimerfdLateness: one thread sleeping in a timerfd
//     until each deadline; counters in microseconds).
//  3. Idle cost: a process with 1,000 far-future timers and idle queues uses
//     no CPU while it waits (cpu_ms over a 5 s wait).
//
// The machine is shared: compare each figure with its reference from the same
// run, with the repetitions of the benchmarks interleaved:
//   platform_dispatch_bench --benchmark_repetitions=3
//   --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <dispatch/dispatch.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kBatch = 10000;

// Counts finished blocks; the last one of a batch wakes the producer.
struct Batch {
  std::atomic<int> done{0};
  int target = kBatch;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;

  void Reset() {
    done = 0;
    std::lock_guard lock(mutex);
    finished = false;
  }
  void Wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return finished; });
  }
  static void Work(void* context) {
    auto* batch = static_cast<Batch*>(context);
    if (batch->done.fetch_add(1, std::memory_order_relaxed) + 1 == batch->target) {
      std::lock_guard lock(batch->mutex);
      batch->finished = true;
      batch->cv.notify_one();
    }
  }
};

void RunBatches(benchmark::State& state, dispatch_queue_t queue) {
  Batch batch;
  for (auto _ : state) {
    batch.Reset();
    for (int i = 0; i < kBatch; ++i) {
      dispatch_async_f(queue, &batch, Batch::Work);
    }
    batch.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_GlobalQueueAsyncF(benchmark::State& state) {
  RunBatches(state, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
}
BENCHMARK(BM_GlobalQueueAsyncF)->UseRealTime();

void BM_SerialQueueAsyncF(benchmark::State& state) {
  dispatch_queue_t queue = dispatch_queue_create("bench.serial", DISPATCH_QUEUE_SERIAL);
  RunBatches(state, queue);
  dispatch_release(queue);
}
BENCHMARK(BM_SerialQueueAsyncF)->UseRealTime();

// The baseline: one consumer thread, one mutex, one condition variable.
class MutexCondvarFifo {
 public:
  MutexCondvarFifo() : m_thread([this] { Consume(); }) {}
  ~MutexCondvarFifo() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_one();
    m_thread.join();
  }
  void Push(void* context, void (*function)(void*)) {
    {
      std::lock_guard lock(m_mutex);
      m_items.emplace_back(function, context);
    }
    m_cv.notify_one();
  }

 private:
  void Consume() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [this] { return m_stop || !m_items.empty(); });
      if (m_items.empty()) {
        return;
      }
      auto [function, context] = m_items.front();
      m_items.pop_front();
      lock.unlock();
      function(context);
      lock.lock();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::pair<void (*)(void*), void*>> m_items;
  bool m_stop = false;
  std::thread m_thread;
};

void BM_MutexCondvarFifo(benchmark::State& state) {
  MutexCondvarFifo fifo;
  Batch batch;
  for (auto _ : state) {
    batch.Reset();
    for (int i = 0; i < kBatch; ++i) {
      fifo.Push(&batch, Batch::Work);
    }
    batch.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MutexCondvarFifo)->UseRealTime();

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Percentiles of lateness samples (nanoseconds) as counters in microseconds.
void ReportLateness(benchmark::State& state, std::vector<int64_t>& lateness) {
  if (lateness.empty()) {
    return;
  }
  std::sort(lateness.begin(), lateness.end());
  auto at = [&](double q) {
    return static_cast<double>(lateness[static_cast<size_t>(q * (lateness.size() - 1))]) / 1000.0;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
}

// 1,000 one-shot timers armed at once, due at random points over one second;
// each records how late its handler ran.
void BM_TimerLateness(benchmark::State& state) {
  constexpr int kTimers = 1000;
  std::mt19937_64 random(42);
  std::vector<int64_t> lateness;
  double armMs = 0;
  for (auto _ : state) {
    struct Timer {
      dispatch_source_t source;
      int64_t deadline;
      int64_t late = -1;
    };
    std::vector<Timer> timers(kTimers);
    std::atomic<int> fired{0};
    std::mutex mutex;
    std::condition_variable cv;
    // Deadlines begin well after the arming is done, so that no timer is
    // late before it is even armed.
    int64_t armed = MonotonicNs();
    int64_t start = armed + 200000000;
    for (Timer& timer : timers) {
      timer.deadline = start + static_cast<int64_t>(random() % 1000000000);
      timer.source =
          dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_global_queue(0, 0));
      dispatch_source_set_event_handler(timer.source, [&, t = &timer] {
        t->late = MonotonicNs() - t->deadline;
        if (fired.fetch_add(1) + 1 == kTimers) {
          std::lock_guard lock(mutex);
          cv.notify_one();
        }
      });
      dispatch_source_set_timer(timer.source, static_cast<dispatch_time_t>(timer.deadline), 0, 0);
      dispatch_resume(timer.source);
    }
    armMs = std::max(armMs, static_cast<double>(MonotonicNs() - armed) / 1e6);
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return fired.load() == kTimers; });
    }
    dispatch_group_t cancelled = dispatch_group_create();
    for (Timer& timer : timers) {
      lateness.push_back(timer.late);
      dispatch_group_enter(cancelled);
      dispatch_source_set_cancel_handler(timer.source,
                                         [cancelled] { dispatch_group_leave(cancelled); });
      dispatch_source_cancel(timer.source);
    }
    dispatch_group_wait(cancelled, DISPATCH_TIME_FOREVER);
    dispatch_release(cancelled);
    for (Timer& timer : timers) {
      dispatch_release(timer.source);
    }
  }
  ReportLateness(state, lateness);
  state.counters["samples"] = static_cast<double>(lateness.size());
  state.counters["arm_ms"] = armMs;
}
BENCHMARK(BM_TimerLateness)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine's own floor for the figure above: one thread sleeping in a
// timerfd until each of 1,000 random deadlines over one second.
void BM_BareTimerfdLateness(benchmark::State& state) {
  constexpr int kTimers = 1000;
  std::mt19937_64 random(42);
  std::vector<int64_t> lateness;
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  for (auto _ : state) {
    for (int i = 0; i < kTimers; ++i) {
      int64_t deadline = MonotonicNs() + 100000 + static_cast<int64_t>(random() % 1900000);
      itimerspec setting{};
      setting.it_value.tv_sec = deadline / 1000000000;
      setting.it_value.tv_nsec = deadline % 1000000000;
      timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr);
      uint64_t expirations;
      if (read(fd, &expirations, sizeof expirations) == sizeof expirations) {
        lateness.push_back(MonotonicNs() - deadline);
      }
    }
  }
  close(fd);
  ReportLateness(state, lateness);
}
BENCHMARK(BM_BareTimerfdLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double ProcessCpuMs() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// 1,000 timers an hour away, ten serial queues that have run once and the
// global queue's workers: then nothing for five seconds.
void BM_IdleCpuWithFarTimers(benchmark::State& state) {
  constexpr int kTimers = 1000;
  std::vector<dispatch_source_t> timers;
  for (int i = 0; i < kTimers; ++i) {
    dispatch_source_t timer =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_global_queue(0, 0));
    dispatch_source_set_event_handler(timer, [] {});
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 3600 * NSEC_PER_SEC),
                              3600 * NSEC_PER_SEC, 0);
    dispatch_resume(timer);
    timers.push_back(timer);
  }
  std::vector<dispatch_queue_t> queues;
  for (int i = 0; i < 10; ++i) {
    queues.push_back(dispatch_queue_create("bench.idle", DISPATCH_QUEUE_SERIAL));
    dispatch_sync(queues.back(), [] {});
  }
  for (auto _ : state) {
    double before = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
    state.counters["cpu_ms"] = ProcessCpuMs() - before;
  }
  state.counters["wait_ms"] = static_cast<double>(state.range(0));
  for (dispatch_source_t timer : timers) {
    dispatch_source_cancel(timer);
    dispatch_release(timer);
  }
  for (dispatch_queue_t queue : queues) {
    dispatch_release(queue);
  }
}
BENCHMARK(BM_IdleCpuWithFarTimers)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
