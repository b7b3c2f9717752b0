// The worker threads behind every global and concurrent queue.
//
// Jobs wait in one list. The rule that keeps it moving: while jobs wait,
// some worker is looking for work (spinning a moment before it sleeps, woken,
// or just started). A submission, or a worker that takes a job and leaves
// others behind, gets one going when nobody is: it wakes an idle worker, or
// starts a new one while fewer than one per processor are running. Waking
// one worker at a time, not one per job, keeps a stream of short jobs from
// paying a sleep and a wakeup each, while a burst of long ones still fans out
// as fast as workers take them.
//
// Workers that block stop the list only where we cannot see it: one that
// blocks in a dispatch wait stops counting as running at once. Beyond that
// the monitor thread watches waiting jobs: when none has been taken for
// kStallDelay (every worker busy, or blocked somewhere we cannot see), it
// wakes an idle worker or starts one more, and again after each further
// stall, up to kMaxThreads. Idle workers leave after the idle timeout.
#include <dispatch/Control.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "base/threadLocal.h"
#include "internal.h"

namespace dispatch_impl {
namespace {

constexpr unsigned kMaxThreads = 512;
constexpr auto kStallDelay = std::chrono::milliseconds(5);
// Looking for work before sleeping: at most two workers, some microseconds.
constexpr unsigned kMaxSpinning = 2;
constexpr int kSpinRounds = 2000;

constinit quelt::ThreadLocal<bool> t_isWorker;

}  // namespace

SignalsBlocked::SignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  // Faults must still reach their handlers (and the sanitizers).
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
    sigdelset(&all, s);
  }
  pthread_sigmask(SIG_BLOCK, &all, &m_old);
}

SignalsBlocked::~SignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

Pool& Pool::Get() {
  // Never destroyed: detached workers may still use it while the process exits.
  static Pool* pool = new Pool;
  return *pool;
}

Pool::Pool() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  m_cpus = cpus > 0 ? static_cast<unsigned>(cpus) : 1;
}

Pool::Help Pool::HelpLocked() {
  // One worker looking for work (spinning, woken or starting) is enough: it
  // gets the next one going when it finds more than it takes.
  if (m_jobs.Empty() || m_spinning + m_wakeups + m_starting > 0) {
    return Help::kNone;
  }
  if (m_idle > 0) {
    --m_idle;
    ++m_wakeups;
    return Help::kWake;
  }
  if (m_threads - m_blocked < m_cpus && ReserveThreadLocked()) {
    return Help::kStart;
  }
  return Help::kMonitor;
}

void Pool::Act(Help help, std::unique_lock<SpinMutex>& lock) {
  switch (help) {
    case Help::kNone:
      return;
    case Help::kWake:
      lock.unlock();
      m_workCv.notify_one();
      break;
    case Help::kStart:
      lock.unlock();
      StartReserved();
      break;
    case Help::kMonitor:
      if (!m_monitorStarted) {
        m_monitorStarted = true;
        lock.unlock();
        try {
          SignalsBlocked blocked;
          std::thread([this] { MonitorMain(); }).detach();
        } catch (const std::system_error&) {
          std::lock_guard relock(m_mutex);
          m_monitorStarted = false;  // the next submission tries again
        }
      } else if (m_monitorAsleep) {
        m_monitorAsleep = false;
        lock.unlock();
        m_monitorCv.notify_one();
      } else {
        return;
      }
      break;
  }
  lock.lock();
}

void Pool::Submit(const Job& job) {
  std::unique_lock lock(m_mutex);
  m_jobs.Push(job);
  m_pending.store(m_jobs.Size(), std::memory_order_relaxed);
  Act(HelpLocked(), lock);
}

void Pool::Resubmit(const Job& job) {
  if (!t_isWorker.Get()) {
    Submit(job);
    return;
  }
  std::lock_guard lock(m_mutex);
  m_jobs.Push(job);
  m_pending.store(m_jobs.Size(), std::memory_order_relaxed);
}

bool Pool::ReserveThreadLocked() {
  if (m_threads >= kMaxThreads) {
    return false;
  }
  ++m_threads;
  ++m_starting;
  return true;
}

void Pool::StartReserved() {
  try {
    SignalsBlocked blocked;
    std::thread([this] { WorkerMain(); }).detach();
  } catch (const std::system_error&) {
    // Out of threads for now: the work waits for a running worker, and the
    // monitor tries again at the next stall.
    std::lock_guard lock(m_mutex);
    --m_threads;
    --m_starting;
  }
}

void Pool::WorkerMain() {
  t_isWorker.Set(true);
  pthread_setname_np(pthread_self(), "dispatch-worker");
  std::unique_lock lock(m_mutex);
  --m_starting;
  for (;;) {
    if (!m_jobs.Empty()) {
      Job job = m_jobs.Pop();
      m_pending.store(m_jobs.Size(), std::memory_order_relaxed);
      ++m_dequeued;
      // This job may block: if more are left, someone else must look.
      Act(HelpLocked(), lock);
      lock.unlock();
      job.Run();
      lock.lock();
      continue;
    }
    // A stream of short jobs would otherwise cost a sleep and a wakeup each:
    // a couple of workers look a moment longer before they sleep.
    if (m_spinning < kMaxSpinning) {
      ++m_spinning;
      lock.unlock();
      for (int i = 0; i < kSpinRounds && m_pending.load(std::memory_order_relaxed) == 0; ++i) {
        SpinMutex::CpuRelax();
      }
      lock.lock();
      --m_spinning;
      if (!m_jobs.Empty()) {
        continue;
      }
    }
    ++m_idle;
    auto until = std::chrono::steady_clock::now() + m_idleTimeout;
    if (m_workCv.wait_until(lock, until, [this] { return m_wakeups > 0; })) {
      --m_wakeups;
      continue;
    }
    // Idle for the whole timeout and nobody handed us work: leave.
    --m_idle;
    --m_threads;
    return;
  }
}

void Pool::MonitorMain() {
  pthread_setname_np(pthread_self(), "dispatch-monitor");
  std::unique_lock lock(m_mutex);
  unsigned startedLastRound = 0;
  for (;;) {
    auto waiting = [this] { return !m_jobs.Empty(); };
    if (!waiting()) {
      startedLastRound = 0;
      m_monitorAsleep = true;
      m_monitorCv.wait(lock, [this] { return !m_monitorAsleep; });
      continue;
    }
    uint64_t before = m_dequeued;
    m_monitorCv.wait_for(lock, kStallDelay);
    // A worker started in the last round takes one job before it can block;
    // that is not progress of the workers that were there.
    if (!waiting() || m_dequeued - before > startedLastRound) {
      startedLastRound = 0;
      continue;
    }
    // Stalled: every worker is busy or blocked where we cannot see it.
    startedLastRound = 0;
    if (m_idle > 0) {
      --m_idle;
      ++m_wakeups;
      lock.unlock();
      m_workCv.notify_one();
      lock.lock();
    } else if (ReserveThreadLocked()) {
      lock.unlock();
      StartReserved();
      lock.lock();
      startedLastRound = 1;
    }
  }
}

void Pool::WillBlock() {
  if (!t_isWorker.Get()) {
    return;
  }
  Pool& pool = Get();
  std::unique_lock lock(pool.m_mutex);
  ++pool.m_blocked;
  pool.Act(pool.HelpLocked(), lock);
}

void Pool::DidUnblock() {
  if (!t_isWorker.Get()) {
    return;
  }
  Pool& pool = Get();
  std::lock_guard lock(pool.m_mutex);
  --pool.m_blocked;
}

size_t Pool::WorkerCount() {
  std::lock_guard lock(m_mutex);
  return m_threads;
}

void Pool::SetIdleTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(m_mutex);
  m_idleTimeout = timeout;
}

}  // namespace dispatch_impl

size_t dispatch_control_worker_count(void) {
  return dispatch_impl::Pool::Get().WorkerCount();
}

void dispatch_control_set_worker_idle_timeout(uint64_t nanoseconds) {
  dispatch_impl::Pool::Get().SetIdleTimeout(
      std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds)));
}
