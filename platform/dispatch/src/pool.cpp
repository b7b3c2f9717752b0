// The worker threads behind every global and concurrent queue.
//
// Jobs wait in one list (JobQueue). A submission that finds no worker awake
// (all idle, blocked in a dispatch wait, or none yet) wakes an idle one or
// starts a new one; while one is awake, the job waits for it. A worker runs
// jobs one after the other and sleeps as soon as it finds the list empty,
// until a wakeup or its idle timeout: nothing polls. A stream of short jobs so
// stays on the one worker it woke, instead of waking one thread per job only
// for them to fight over the list.
//
// More workers come from the monitor thread, which watches the list for as
// long as jobs are queued while a worker is awake, once per kTick (the ticks
// of a stall that cannot decide anything yet are waited in one):
//  1. when no job at all was taken during kQuickStallTicks ticks (the workers
//     awake are busy with long jobs, or blocked somewhere we cannot see), it
//     wakes an idle worker or starts one, while fewer than one per processor are
//     awake and either the machine has a processor to spare (fewer threads runnable
//     than processors, as /proc/loadavg counts them) or a worker awake is
//     asleep in the kernel (its state in /proc/self/task): on a busy machine,
//     workers awake that are all runnable were preempted rather than stuck,
//     and one more would only contend with them for the list;
//  2. when a job has waited kBehindTicks ticks, the workers awake do not keep
//     up: one more, on the same terms;
//  3. when no job was taken during kStallTicks ticks, one more regardless of
//     the processors, up to kMaxThreads.
// A worker that blocks in a dispatch wait stops counting as awake at once, and
// a job queued meanwhile wakes another. One whose job sleeps in a wait dispatch
// cannot see (a condition variable, a blocking read) stops counting once the
// monitor, at a stall of kQuickStallTicks or as it adds a worker, finds it
// asleep in the kernel; it counts again when its job returns or enters a
// dispatch wait. The jobs an event made, when no worker is awake, run on the
// thread the event woke (the poller), with polling lent meanwhile: the monitor
// watches the lend too, and hands polling to an idle worker or a new thread
// once it has lasted kLendTicks (as the lender does when a job of it enters a
// dispatch wait), so that no timer or descriptor waits longer behind a job.
// Idle workers leave after the idle timeout; the monitor sleeps
// once the list is empty. A submission that finds it asleep does not wake it
// but arms its timer, which wakes it kQuickStallTicks later, when it can first
// decide something: a burst of short jobs that is over by then costs the
// monitor one wakeup, and the submitter a system call, where waking it to wait
// for its first tick cost a handful of context switches.
//
// A submission and a worker going to sleep meet as in Dekker's scheme: the
// submission publishes its job, then looks at the awake count; the worker
// leaves the count, then looks at the list. Both touch the count with a
// read-modify-write of m_state (acquire and release), so that the later of
// the two sees what the earlier did: either the submission sees the worker
// gone, or the worker sees the job. The same holds between a submission and
// the monitor going to sleep, and the poller ending its handling of events.
#include <dispatch/Control.h>
#include <dispatch/blockingWait.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

#include "base/threadLocal.h"
#include "internal.h"

namespace dispatch_impl {
namespace {

constexpr unsigned kMaxThreads = 512;
constexpr auto kTick = std::chrono::microseconds(100);
// Half a millisecond: a job queued behind one that runs for less waits for it,
// rather than for a worker woken for it, whose wake costs more than the wait;
// and the workers of a busy stretch stay few, so they contend less for the list.
constexpr unsigned kQuickStallTicks = 5;
constexpr unsigned kBehindTicks = 20;
constexpr unsigned kStallTicks = 50;
// How long the poller may run the jobs its events made before another thread
// polls in its place: timers and descriptors wait no longer than this behind a
// job, and a burst of short jobs is over well within it. The monitor wakes at
// the limit, once for both the lend and the jobs queued behind it.
constexpr unsigned kLendTicks = 10;
// How long the monitor trusts what it read of the machine's load, and of the
// workers found runnable: a stall lasts many ticks, and a read of /proc per
// tick would cost more than the work it watches.
constexpr auto kLoadFresh = std::chrono::milliseconds(5);
constexpr auto kRunnableFresh = std::chrono::milliseconds(1);

constinit quelt::ThreadLocal<bool> t_isWorker;
constinit quelt::ThreadLocal<void*> t_workerRecord;

// The start of a small file of /proc as text, ended by a zero byte, read from its
// beginning through `fd`, which is opened from `path` at the first read and kept: the
// monitor looks at the same few files for as long as work flows, and opening one costs
// more than reading it. False when it cannot be read.
bool ReadProcText(int& fd, const char* path, char* text, size_t size) {
  if (fd < 0) {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
  }
  // /proc writes these files anew for every read from offset 0.
  ssize_t got = ::pread(fd, text, size - 1, 0);
  if (got <= 0) {
    return false;
  }
  text[got] = '\0';
  return true;
}

// Whether fewer threads of the whole machine are runnable right now than it has
// processors: the fourth field of /proc/loadavg, "<runnable>/<threads>". True
// when it cannot be read, as if the machine were quiet.
bool ProcessorToSpare(int& fd, unsigned cpus) {
  char text[128];
  if (!ReadProcText(fd, "/proc/loadavg", text, sizeof(text))) {
    return true;
  }
  const char* at = text;
  for (int spaces = 0; spaces < 3 && *at != '\0'; ++at) {
    spaces += *at == ' ' ? 1 : 0;
  }
  unsigned long runnable = 0;
  bool digits = false;
  for (; *at >= '0' && *at <= '9'; ++at) {
    runnable = runnable * 10 + static_cast<unsigned long>(*at - '0');
    digits = true;
  }
  return !digits || *at != '/' || runnable < cpus;
}

// The state of thread `tid` of this process as /proc/self/task/<tid>/stat tells it ('R'
// running or runnable, 'S' asleep, ...), read through `statFd` (kept, as ReadProcText
// keeps it); 0 when it cannot be read.
char ThreadState(int& statFd, pid_t tid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
  char text[512];
  if (!ReadProcText(statFd, path, text, sizeof(text))) {
    return 0;
  }
  // "<tid> (<name>) <state> ...": the name may hold anything, so the state
  // follows the last parenthesis.
  const char* close = strrchr(text, ')');
  if (!close || close[1] != ' ' || close[2] == '\0') {
    return 0;
  }
  return close[2];
}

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

// ---- The job list -----------------------------------------------------------

JobQueue::JobQueue() : m_tail(new Segment), m_head(m_tail) {}

JobQueue::~JobQueue() {
  for (Segment* segment = m_head; segment;) {
    Segment* next = segment->next.load(std::memory_order_relaxed);
    delete segment;
    segment = next;
  }
  delete m_spare.load(std::memory_order_relaxed);
}

JobQueue::Segment* JobQueue::NewSegment() {
  if (Segment* spare = m_spare.exchange(nullptr, std::memory_order_acquire)) {
    spare->next.store(nullptr, std::memory_order_relaxed);
    spare->published.store(0, std::memory_order_relaxed);
    return spare;
  }
  return new Segment;
}

void JobQueue::Recycle(Segment* segment) {
  delete m_spare.exchange(segment, std::memory_order_acq_rel);
}

void JobQueue::Push(const Job& job) {
  std::lock_guard lock(m_tailMutex);
  ++m_pushed;
  if (m_tailCount == kSlots) {
    Segment* segment = NewSegment();
    // Filled before it is linked: a consumer that finds it finds it whole.
    segment->slots[0] = job;
    segment->published.store(1, std::memory_order_relaxed);
    m_tail->next.store(segment, std::memory_order_release);
    m_tail = segment;
    m_tailCount = 1;
    return;
  }
  m_tail->slots[m_tailCount] = job;
  ++m_tailCount;
  m_tail->published.store(m_tailCount, std::memory_order_release);
}

bool JobQueue::AdvanceLocked() {
  Segment* next = m_head->next.load(std::memory_order_acquire);
  if (!next) {
    return false;
  }
  // The tail left this segment when it linked the next: no one else touches
  // it any more.
  Recycle(m_head);
  m_head = next;
  m_headIndex = 0;
  m_headKnown = next->published.load(std::memory_order_acquire);
  return true;
}

bool JobQueue::Pop(Job& job) {
  std::lock_guard lock(m_headMutex);
  if (m_headIndex == m_headKnown) {
    m_headKnown = m_head->published.load(std::memory_order_acquire);
    if (m_headIndex == m_headKnown && (m_headIndex < kSlots || !AdvanceLocked())) {
      return false;
    }
  }
  job = m_head->slots[m_headIndex++];
  ++m_taken;
  return true;
}

bool JobQueue::Empty() {
  std::lock_guard lock(m_headMutex);
  if (m_headIndex < m_headKnown) {
    return false;
  }
  if (m_headIndex < kSlots) {
    return m_head->published.load(std::memory_order_acquire) == m_headIndex;
  }
  return m_head->next.load(std::memory_order_acquire) == nullptr;
}

uint64_t JobQueue::Pushed() {
  std::lock_guard lock(m_tailMutex);
  return m_pushed;
}

uint64_t JobQueue::Taken() {
  std::lock_guard lock(m_headMutex);
  return m_taken;
}

// ---- The pool ---------------------------------------------------------------

Pool& Pool::Get() {
  // Never destroyed: detached workers may still use it while the process exits.
  static Pool* pool = new Pool;
  return *pool;
}

Pool::Pool() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  m_cpus = cpus > 0 ? static_cast<unsigned>(cpus) : 1;
  m_monitorTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
}

void Pool::HelpLocked(std::unique_lock<std::mutex>& lock) {
  if (m_jobs.Empty()) {
    return;
  }
  if (Awake(State()) == 0) {
    if (m_idle > 0) {
      AddAwake(1);
      WakeIdleLocked(lock, false);
    } else if (ReserveThreadLocked()) {
      lock.unlock();
      StartReserved();
      lock.lock();
    }
  }
  // The job may wait behind the jobs of the workers awake: the monitor
  // watches that it does not wait for long.
  WatchLocked(lock, kQuickStallTicks);
}

void Pool::WatchLocked(std::unique_lock<std::mutex>& lock, unsigned ticks) {
  if (!m_monitorStarted) {
    m_monitorStarted = true;
    SetFlags(kMonitorAsleep, false);
    lock.unlock();
    try {
      SignalsBlocked blocked;
      std::thread([this] { MonitorMain(); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard relock(m_mutex);
      m_monitorStarted = false;  // the next submission tries again
      SetFlags(kMonitorAsleep, true);
    }
    lock.lock();
  } else if (State() & kMonitorAsleep) {
    WakeMonitorLocked(lock, ticks);
  }
}

void Pool::WakeMonitorLocked(std::unique_lock<std::mutex>& lock, unsigned ticks) {
  SetFlags(kMonitorAsleep, false);
  m_takenAtWake = m_jobs.Taken();
  m_wakeTicks = ticks;
  if (m_monitorTimer >= 0) {
    // Arming resets what the timer counted: the monitor wakes from this arming, not from
    // one before it. It cannot fail, on a timerfd of our own and with a valid time.
    itimerspec at{};
    at.it_value.tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kTick * ticks).count();
    (void)::timerfd_settime(m_monitorTimer, 0, &at, nullptr);
    m_monitorArmed = true;
    return;
  }
  lock.unlock();
  m_monitorCv.notify_one();
  lock.lock();
}

void Pool::DisarmMonitorLocked(std::unique_lock<std::mutex>& lock) {
  // Disarming also clears an expiration the monitor has not read yet: if it is on its way
  // back from the read, it finds itself asleep again and reads on.
  itimerspec never{};
  (void)::timerfd_settime(m_monitorTimer, 0, &never, nullptr);
  m_monitorArmed = false;
  SetFlags(kMonitorAsleep, true);
  // A job queued meanwhile by a thread that saw the monitor awake is seen here (Dekker's
  // scheme, as for the monitor going to sleep itself).
  if (!m_jobs.Empty()) {
    WakeMonitorLocked(lock, kQuickStallTicks);
  }
}

void Pool::MonitorSleepLocked(std::unique_lock<std::mutex>& lock) {
  while (State() & kMonitorAsleep) {
    if (m_monitorTimer < 0) {
      m_monitorCv.wait(lock, [this] { return !(State() & kMonitorAsleep); });
      // Woken at once: the ticks up to the first decision are waited here instead.
      m_monitorCv.wait_for(lock, kTick * m_wakeTicks);
      return;
    }
    const int timer = m_monitorTimer;
    lock.unlock();
    uint64_t expirations = 0;
    const ssize_t got = ::read(timer, &expirations, sizeof(expirations));
    const int error = errno;
    lock.lock();
    // Woken, or disarmed meanwhile (the flag is then set again and the sleep goes on).
    m_monitorArmed = false;
    if (got < 0 && error != EINTR) {
      // Never seen; the condition variable serves from now on, and a waker that armed the
      // timer meanwhile has cleared the flag already.
      ::close(m_monitorTimer);
      m_monitorTimer = -1;
    }
  }
}

void Pool::GetHelp() {
  std::unique_lock lock(m_mutex);
  HelpLocked(lock);
}

void Pool::WakeIdleLocked(std::unique_lock<std::mutex>& lock, bool poll) {
  IdleSlot* slot = m_idleTop;
  m_idleTop = slot->next;
  --m_idle;
  slot->woken = true;
  slot->poll = poll;
  // Notified under the lock: the slot lives on the sleeper's stack, which it
  // may leave as soon as it can take the lock.
  slot->cv.notify_one();
  (void)lock;
}

bool Pool::AddWorkerLocked(std::unique_lock<std::mutex>& lock) {
  if (m_idle > 0) {
    AddAwake(1);
    WakeIdleLocked(lock, false);
    return true;
  }
  if (ReserveThreadLocked()) {
    lock.unlock();
    StartReserved();
    lock.lock();
    return true;
  }
  return false;
}

void Pool::Submit(const Job& job) {
  m_jobs.Push(job);
  const uint64_t state = AddAwake(0);
  if (Awake(state) == 0 || (state & (kMonitorAsleep | kPolling)) == kMonitorAsleep) {
    GetHelp();
  }
}

void Pool::Resubmit(const Job& job) {
  if (!t_isWorker.Get()) {
    Submit(job);
    return;
  }
  // The calling worker looks for work as soon as the drain returns: nobody
  // needs waking, but the monitor watches the jobs queued ahead of it.
  m_jobs.Push(job);
  if (AddAwake(0) & kMonitorAsleep) {
    GetHelp();
  }
}

bool Pool::ReserveThreadLocked() {
  if (m_threads >= kMaxThreads) {
    return false;
  }
  ++m_threads;
  AddAwake(1);
  return true;
}

void Pool::StartReserved() {
  if (!StartThread(false)) {
    // Out of threads for now: the work waits for a running worker, and the
    // monitor tries again at the next tick.
    std::unique_lock lock(m_mutex);
    --m_threads;
    AddAwake(-1);
  }
}

bool Pool::StartThread(bool pollFirst) {
  try {
    SignalsBlocked blocked;
    std::thread([this, pollFirst] { WorkerMain(pollFirst); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Pool::WorkerMain(bool pollFirst) {
  pthread_setname_np(pthread_self(), "dispatch-worker");
  // Counted awake by whoever started or woke us, or by whoever we take polling over from.
  Work(pollFirst);
}

void Pool::PollThenWork() {
  Work(true);
}

void Pool::Work(bool pollFirst) {
  t_isWorker.Set(true);
  WorkerRecord record;
  record.tid = ::gettid();
  t_workerRecord.Set(&record);
  {
    std::lock_guard lock(m_mutex);
    record.next = m_workers;
    if (m_workers) {
      m_workers->prev = &record;
    }
    m_workers = &record;
  }
  if (pollFirst) {
    record.awake.store(false, std::memory_order_relaxed);
    EventLoop::Get().Poll();
    // Polling went to another thread, and whoever took it counted us awake.
    record.awake.store(true, std::memory_order_relaxed);
  }
  WorkLoop(record);
  t_workerRecord.Set(nullptr);
  std::lock_guard lock(m_mutex);
  (record.prev ? record.prev->next : m_workers) = record.next;
  if (record.next) {
    record.next->prev = record.prev;
  }
  if (record.statFd >= 0) {
    ::close(record.statFd);
  }
}

void Pool::EnterEvents() {
  // Jobs the events make need nobody woken while the poller counts as awake,
  // and the monitor only once the poller has decided who runs them.
  AddAwake(1);
  SetFlags(kPolling, true);
}

bool Pool::LeaveEvents() {
  std::unique_lock lock(m_mutex);
  // A job queued meanwhile by another thread that saw us polling is seen
  // below (Dekker's scheme).
  const uint64_t state = SetFlags(kPolling, false);
  auto* record = static_cast<WorkerRecord*>(t_workerRecord.Get());
  // The jobs are ours when no worker is awake, and we still count awake: the
  // wakeup of a worker for them would cost more than most of them. Polling is
  // lent meanwhile: the monitor hands it to another thread at kLendTicks, and
  // a job that enters a dispatch wait does at once, as what it waits for may
  // need an event. A lend that no monitor can watch (no thread for it) is not
  // taken: the jobs get a worker, as they do from any thread.
  const bool lend = Awake(state) == 1 && record != nullptr && !m_jobs.Empty();
  if (lend) {
    WatchLocked(lock, kLendTicks);
  }
  if (!lend || !m_monitorStarted) {
    AddAwake(-1);
    HelpLocked(lock);
    return false;
  }
  m_lender.store(record, std::memory_order_relaxed);
  m_lendUntil = std::chrono::steady_clock::now() + kTick * kLendTicks;
  record->awake.store(true, std::memory_order_relaxed);
  lock.unlock();
  Job job;
  while (m_lender.load(std::memory_order_acquire) == record && m_jobs.Pop(job)) {
    RunJob(*record, job);
  }
  lock.lock();
  if (m_lender.load(std::memory_order_relaxed) != record) {
    // Another thread polls: this one is a worker now, counted as one.
    return true;
  }
  m_lender.store(nullptr, std::memory_order_relaxed);
  record->awake.store(false, std::memory_order_relaxed);
  AddAwake(-1);
  if (m_jobs.Empty()) {
    if (m_monitorArmed) {
      DisarmMonitorLocked(lock);
    }
  } else {
    // Queued after our last look, by a thread that saw us awake.
    HelpLocked(lock);
  }
  return false;
}

void Pool::EndLendLocked(std::unique_lock<std::mutex>& lock) {
  if (m_idle > 0) {
    WakeIdleLocked(lock, true);
  } else if (m_threads >= kMaxThreads || !StartThread(true)) {
    return;  // out of threads for now: the monitor tries again at its next tick
  }
  // The thread that polls now is not counted among the workers; the lender is.
  ++m_threads;
  m_lender.store(nullptr, std::memory_order_release);
}

void Pool::RunJob(WorkerRecord& record, Job& job) {
  record.job.store(WorkerRecord::kJobCounted, std::memory_order_relaxed);
  job.Run();
  if (record.job.exchange(WorkerRecord::kNoJob, std::memory_order_acq_rel) ==
      WorkerRecord::kJobUncounted) {
    std::lock_guard lock(m_mutex);
    --m_blocked;
    AddAwake(1);
  }
}

void Pool::WorkLoop(WorkerRecord& record) {
  for (;;) {
    Job job;
    if (m_jobs.Pop(job)) {
      RunJob(record, job);
      continue;
    }
    std::unique_lock lock(m_mutex);
    AddAwake(-1);
    record.awake.store(false, std::memory_order_relaxed);
    IdleSlot slot;
    slot.next = m_idleTop;
    m_idleTop = &slot;
    ++m_idle;
    if (!m_jobs.Empty()) {
      // A job came while we stopped looking; its submitter may have seen us
      // still awake and left it to us.
      RemoveIdleLocked(&slot);
      AddAwake(1);
      record.awake.store(true, std::memory_order_relaxed);
      continue;
    }
    if (m_monitorArmed) {
      DisarmMonitorLocked(lock);
    }
    auto until = std::chrono::steady_clock::now() + m_idleTimeout;
    if (!slot.cv.wait_until(lock, until, [&slot] { return slot.woken; })) {
      // Idle for the whole timeout and nobody handed us work: leave.
      RemoveIdleLocked(&slot);
      --m_threads;
      return;
    }
    if (slot.poll) {
      // Polling is ours; the thread that had it stays awake in our place.
      --m_threads;
      lock.unlock();
      EventLoop::Get().Poll();
      // Handed on again, and counted awake as a worker.
      record.awake.store(true, std::memory_order_relaxed);
      continue;
    }
    // The waker counted us awake.
    record.awake.store(true, std::memory_order_relaxed);
  }
}

bool Pool::AwakeWorkerAsleepLocked() {
  for (WorkerRecord* worker = m_workers; worker; worker = worker->next) {
    if (!worker->awake.load(std::memory_order_relaxed) ||
        worker->job.load(std::memory_order_relaxed) == WorkerRecord::kJobUncounted) {
      continue;
    }
    // Unknown counts as asleep: the pool then behaves as without the look.
    if (ThreadState(worker->statFd, worker->tid) != 'R') {
      return true;
    }
  }
  return false;
}

void Pool::UncountSleepersLocked() {
  for (WorkerRecord* worker = m_workers; worker; worker = worker->next) {
    if (!worker->awake.load(std::memory_order_relaxed) || worker->inWait ||
        worker->job.load(std::memory_order_relaxed) != WorkerRecord::kJobCounted) {
      continue;
    }
    // Unknown stays counted, as without the look.
    const char state = ThreadState(worker->statFd, worker->tid);
    if (state == 0 || state == 'R') {
      continue;
    }
    uint32_t counted = WorkerRecord::kJobCounted;
    if (worker->job.compare_exchange_strong(counted, WorkerRecord::kJobUncounted,
                                            std::memory_order_acq_rel)) {
      ++m_blocked;
      AddAwake(-1);
    }
  }
}

void Pool::RecountLocked(WorkerRecord& record) {
  uint32_t uncounted = WorkerRecord::kJobUncounted;
  if (record.job.compare_exchange_strong(uncounted, WorkerRecord::kJobCounted,
                                         std::memory_order_acq_rel)) {
    --m_blocked;
    AddAwake(1);
  }
}

void Pool::RemoveIdleLocked(IdleSlot* slot) {
  for (IdleSlot** at = &m_idleTop; *at; at = &(*at)->next) {
    if (*at == slot) {
      *at = slot->next;
      --m_idle;
      return;
    }
  }
}

void Pool::MonitorMain() {
  // At most 15 characters, or the name is refused.
  pthread_setname_np(pthread_self(), "dispatch-watch");
  std::unique_lock lock(m_mutex);
  // /proc/loadavg, kept open for as long as the monitor runs (the life of the process).
  int loadFd = -1;
  // The count of jobs queued at each of the last kBehindTicks ticks.
  uint64_t pushedAt[kBehindTicks] = {};
  unsigned tick = 0;
  uint64_t takenBefore = 0;
  unsigned stalledTicks = 0;
  unsigned addedLastTick = 0;
  // One more worker helps when one awake is held in a wait of its own, or
  // when the machine has a processor for it; not when the workers awake are
  // runnable on a busy machine: they were preempted, and one more would only
  // contend with them. What was read of the machine holds for kLoadFresh.
  bool spare = true;
  std::chrono::steady_clock::time_point spareUntil{};
  std::chrono::steady_clock::time_point runnableUntil{};
  auto moreHelps = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now >= spareUntil) {
      spare = ProcessorToSpare(loadFd, m_cpus);
      spareUntil = now + kLoadFresh;
    }
    if (spare) {
      return true;
    }
    if (now < runnableUntil) {
      return false;
    }
    if (AwakeWorkerAsleepLocked()) {
      return true;
    }
    runnableUntil = now + kRunnableFresh;
    return false;
  };
  auto restart = [&] {
    const uint64_t pushed = m_jobs.Pushed();
    std::fill(std::begin(pushedAt), std::end(pushedAt), pushed);
    takenBefore = m_jobs.Taken();
    stalledTicks = 0;
    addedLastTick = 0;
  };
  restart();
  // Polling goes to another thread once the poller has run jobs for kLendTicks.
  auto watchLend = [&] {
    if (m_lender.load(std::memory_order_relaxed) != nullptr &&
        std::chrono::steady_clock::now() >= m_lendUntil) {
      EndLendLocked(lock);
    }
  };
  for (;;) {
    unsigned span = 1;
    watchLend();
    if (m_jobs.Empty() && m_lender.load(std::memory_order_relaxed) != nullptr) {
      // The lender runs its last job: the monitor stays up until the lend's limit, and
      // after it, while no thread could be had to poll, tries again at each tick.
      m_monitorCv.wait_until(lock,
                             std::max(m_lendUntil, std::chrono::steady_clock::now() + kTick));
      continue;
    }
    if (m_jobs.Empty()) {
      SetFlags(kMonitorAsleep, true);
      if (!m_jobs.Empty()) {
        SetFlags(kMonitorAsleep, false);
        restart();
        continue;
      }
      MonitorSleepLocked(lock);
      // Woken m_wakeTicks after the submission that found the list empty (or the lend that
      // began): those ticks have passed, with the jobs taken counted from then; none of the
      // jobs queued since has waited longer, so none counts as behind before ticks of its own.
      takenBefore = m_takenAtWake;
      std::fill(std::begin(pushedAt), std::end(pushedAt), m_takenAtWake);
      stalledTicks = 0;
      addedLastTick = 0;
      span = m_wakeTicks;
    } else {
      // Once a tick has passed without progress, nothing is decided before
      // kQuickStallTicks of them: the ticks up to it are waited in one.
      span = stalledTicks > 0 && stalledTicks < kQuickStallTicks
                 ? kQuickStallTicks - stalledTicks
                 : 1;
      m_monitorCv.wait_for(lock, kTick * span);
    }
    const uint64_t taken = m_jobs.Taken();
    // A worker added at the last tick takes one job before it can block; that
    // is not progress of the workers that were there.
    const bool progressed = taken - takenBefore > addedLastTick;
    takenBefore = taken;
    addedLastTick = 0;
    // Jobs are taken in order: one queued kBehindTicks ticks ago and not yet
    // taken has waited that long.
    const uint64_t pushed = m_jobs.Pushed();
    bool behind = false;
    for (unsigned i = 0; i < span; ++i) {
      tick = (tick + 1) % kBehindTicks;
      behind = behind || taken < pushedAt[tick];
      pushedAt[tick] = pushed;
    }
    if (m_jobs.Empty()) {
      stalledTicks = 0;
      continue;
    }
    stalledTicks = progressed ? 0 : stalledTicks + span;
    // Workers whose jobs sleep in a wait of their own take nothing from the list: they stop
    // counting, so that the jobs queued after this one need not stall again for them. Looked
    // for at a stall, and whenever a worker comes for jobs behind: once the one added has
    // emptied the list, nothing would look again.
    const bool stalled = stalledTicks >= kQuickStallTicks;
    if (stalled) {
      UncountSleepersLocked();
    }
    const bool belowCpus = Awake(State()) < m_cpus;
    if (stalledTicks >= kStallTicks || (belowCpus && (stalled || behind) && moreHelps())) {
      stalledTicks = 0;
      if (!stalled) {
        UncountSleepersLocked();
      }
      if (AddWorkerLocked(lock)) {
        addedLastTick = 1;
      }
    }
  }
}

void Pool::WillBlock() {
  if (!t_isWorker.Get()) {
    return;
  }
  Pool& pool = Get();
  std::unique_lock lock(pool.m_mutex);
  if (auto* record = static_cast<WorkerRecord*>(t_workerRecord.Get())) {
    // A job the monitor no longer counts: counted again, and taken away below as any.
    pool.RecountLocked(*record);
    record->inWait = true;
    if (pool.m_lender.load(std::memory_order_relaxed) == record) {
      // What the job waits for may need an event.
      pool.EndLendLocked(lock);
    }
  }
  ++pool.m_blocked;
  // A job queued while we were awake was left to us; Dekker's scheme again.
  pool.AddAwake(-1);
  pool.HelpLocked(lock);
}

void Pool::DidUnblock() {
  if (!t_isWorker.Get()) {
    return;
  }
  Pool& pool = Get();
  std::lock_guard lock(pool.m_mutex);
  if (auto* record = static_cast<WorkerRecord*>(t_workerRecord.Get())) {
    record->inWait = false;
  }
  --pool.m_blocked;
  pool.AddAwake(1);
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

size_t dispatch_control_busy_worker_count(void) {
  return dispatch_impl::Pool::Get().BusyWorkerCount();
}

void dispatch_control_set_worker_idle_timeout(uint64_t nanoseconds) {
  dispatch_impl::Pool::Get().SetIdleTimeout(
      std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds)));
}

void dispatch_blocking_wait_begin(void) {
  dispatch_impl::Pool::WillBlock();
}

void dispatch_blocking_wait_end(void) {
  dispatch_impl::Pool::DidUnblock();
}
