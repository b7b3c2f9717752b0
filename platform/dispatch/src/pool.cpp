// The worker threads behind every global and concurrent queue.
//
// A submitted item goes to an idle worker when there is one; otherwise a new
// worker starts while fewer than one per processor are running. Beyond that
// the monitor thread watches the list: when queued work has not moved for
// kStallDelay (every worker busy, or blocked somewhere we cannot see), it
// starts one more worker, and again after each further stall, up to
// kMaxThreads. A worker that blocks in a dispatch wait stops counting as
// running at once. Idle workers leave after the idle timeout.
#include <dispatch/Control.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "internal.h"

namespace dispatch_impl {
namespace {

constexpr unsigned kMaxThreads = 512;
constexpr auto kStallDelay = std::chrono::milliseconds(5);

thread_local bool t_isWorker = false;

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

void Pool::Submit(WorkItem* item) {
  std::unique_lock lock(m_mutex);
  m_items.Push(item);
  ++m_pending;
  if (m_idle > 0) {
    --m_idle;
    ++m_wakeups;
    lock.unlock();
    m_workCv.notify_one();
    return;
  }
  if (m_threads - m_blocked < m_cpus && ReserveThreadLocked()) {
    lock.unlock();
    StartReserved();
    return;
  }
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
    return;
  }
  if (m_monitorAsleep) {
    m_monitorAsleep = false;
    lock.unlock();
    m_monitorCv.notify_one();
  }
}

bool Pool::ReserveThreadLocked() {
  if (m_threads >= kMaxThreads) {
    return false;
  }
  ++m_threads;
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
  }
}

void Pool::WorkerMain() {
  t_isWorker = true;
  pthread_setname_np(pthread_self(), "dispatch-worker");
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (WorkItem* item = m_items.Pop()) {
      --m_pending;
      ++m_dequeued;
      lock.unlock();
      item->Run();
      lock.lock();
      continue;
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
    auto starving = [this] {
      return !m_items.Empty() && m_idle == 0 && m_wakeups == 0 && m_threads < kMaxThreads;
    };
    if (!starving()) {
      startedLastRound = 0;
      m_monitorAsleep = true;
      m_monitorCv.wait(lock, [this] { return !m_monitorAsleep; });
      continue;
    }
    uint64_t before = m_dequeued;
    m_monitorCv.wait_for(lock, kStallDelay);
    // A worker started in the last round takes one item before it can block;
    // that is not progress of the workers that were there.
    if (starving() && m_dequeued - before <= startedLastRound && ReserveThreadLocked()) {
      lock.unlock();
      StartReserved();
      lock.lock();
      startedLastRound = 1;
    } else {
      startedLastRound = 0;
    }
  }
}

void Pool::WillBlock() {
  if (!t_isWorker) {
    return;
  }
  Pool& pool = Get();
  std::unique_lock lock(pool.m_mutex);
  ++pool.m_blocked;
  if (!pool.m_items.Empty() && pool.m_idle == 0 && pool.m_threads - pool.m_blocked < pool.m_cpus &&
      pool.ReserveThreadLocked()) {
    lock.unlock();
    pool.StartReserved();
  }
}

void Pool::DidUnblock() {
  if (!t_isWorker) {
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
