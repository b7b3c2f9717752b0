// Internal structure of the dispatch stand-in, shared by its source files.
//
// Threads:
//  - worker threads (Pool) run every block of the global and concurrent
//    queues and drain serial queues;
//  - one event thread (EventLoop) waits in epoll for timers, descriptors,
//    inotify and signals, and turns what it sees into work on the queues; it
//    never runs a caller's code;
//  - one monitor thread (Pool) starts workers when queued work stops moving.
//
// Lock order: Source::m_mutex, then Queue::m_mutex, then Pool::m_mutex or
// EventLoop::m_mutex. No lock is held while a block runs, and the last
// reference of an object is never dropped under a lock.
#pragma once

#include <dispatch/dispatch.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dispatch_impl {

[[noreturn]] void Crash(const char* message);

// ---- Objects ----------------------------------------------------------------

struct ObjectAccess {
  static void Retain(dispatch_object_s* object) {
    if (!object->m_immortal) {
      object->m_refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  static void Release(dispatch_object_s* object);
  static void MakeImmortal(dispatch_object_s* object) { object->m_immortal = true; }
  static std::atomic<void*>& Context(dispatch_object_s* object) { return object->m_context; }
};

inline void Retain(dispatch_object_s* object) {
  ObjectAccess::Retain(object);
}
inline void Release(dispatch_object_s* object) {
  ObjectAccess::Release(object);
}

// ---- Time -------------------------------------------------------------------

enum class TimerClock { kUptime, kWall };

struct Deadline {
  enum Kind { kNow, kForever, kAt } kind;
  TimerClock clock;
  int64_t ns;  // on `clock`, for kAt
};

Deadline DecodeTime(dispatch_time_t time);
int64_t ClockNow(TimerClock clock);

// Waits on `cv` until `done()` or the deadline; returns done().
template <class Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               const Deadline& deadline, Pred done) {
  switch (deadline.kind) {
    case Deadline::kNow:
      return done();
    case Deadline::kForever:
      cv.wait(lock, done);
      return true;
    case Deadline::kAt:
      break;
  }
  if (deadline.clock == TimerClock::kUptime) {
    // steady_clock is CLOCK_MONOTONIC, the clock of uptime deadlines.
    std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(deadline.ns)};
    return cv.wait_until(lock, at, done);
  }
  std::chrono::system_clock::time_point at{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(deadline.ns))};
  return cv.wait_until(lock, at, done);
}

// A mutex for the tiny critical sections of a queue's job list, which a
// producer and a drain take in turn at a high rate: it spins a little before
// it sleeps, where a plain mutex would sleep at once.
class SpinMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      int expected = 0;
      if (m_state.load(std::memory_order_relaxed) == 0 &&
          m_state.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        return;
      }
      CpuRelax();
    }
    // 2: locked, and someone may be asleep on it.
    while (m_state.exchange(2, std::memory_order_acquire) != 0) {
      m_state.wait(2, std::memory_order_relaxed);
    }
  }

  void unlock() {
    if (m_state.exchange(0, std::memory_order_release) == 2) {
      m_state.notify_one();
    }
  }

  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 private:
  static constexpr int kSpins = 100;
  std::atomic<int> m_state{0};
};

// ---- Work items -------------------------------------------------------------

class Queue;

// Work that runs itself and disposes of itself: a caller's block, a queue's
// drain, a dispatch_sync waiting for its turn.
struct WorkItem {
  enum class Tag : uint8_t { kPlain, kSyncHandoff };

  Tag m_tag = Tag::kPlain;

  // Runs the work and disposes of the item; called exactly once.
  virtual void Run() = 0;

 protected:
  ~WorkItem() = default;
};

// A caller's block.
class BlockItem final : public WorkItem {
 public:
  explicit BlockItem(dispatch_block_t&& block) : m_block(std::move(block)) {}
  void Run() override {
    m_block();
    delete this;
  }

 private:
  ~BlockItem() = default;
  dispatch_block_t m_block;
};

// One entry of a queue's or the pool's list, held by value so that the
// function forms (and source deliveries) allocate nothing: either a function
// and its context, or an item that runs itself.
struct Job {
  dispatch_function_t function = nullptr;
  void* context = nullptr;
  WorkItem* item = nullptr;
  // The concurrent queue the job runs for: Run marks the thread as running on
  // it and drops the reference the job holds. Null on serial queues, whose
  // drain marks the thread itself.
  Queue* queue = nullptr;

  static Job Function(void* context, dispatch_function_t function) {
    return Job{function, context, nullptr, nullptr};
  }
  static Job Item(WorkItem* item) { return Job{nullptr, nullptr, item, nullptr}; }
  static Job Block(dispatch_block_t&& block) { return Item(new BlockItem(std::move(block))); }

  bool IsSyncHandoff() const { return item && item->m_tag == WorkItem::Tag::kSyncHandoff; }
  void Run() const;
};

// A first-in first-out ring of jobs that grows as needed and keeps its room,
// so that a busy queue stops allocating; the owner guards it.
class JobRing {
 public:
  bool Empty() const { return m_size == 0; }
  size_t Size() const { return m_size; }

  void Push(const Job& job) {
    if (m_size == m_slots.size()) {
      Grow();
    }
    m_slots[(m_head + m_size) & (m_slots.size() - 1)] = job;
    ++m_size;
  }

  void PushFront(const Job& job) {
    if (m_size == m_slots.size()) {
      Grow();
    }
    m_head = (m_head - 1) & (m_slots.size() - 1);
    m_slots[m_head] = job;
    ++m_size;
  }

  Job Pop() {
    Job job = m_slots[m_head];
    m_head = (m_head + 1) & (m_slots.size() - 1);
    if (--m_size == 0) {
      m_head = 0;
    }
    return job;
  }

  // The job `index` places from the front.
  const Job& At(size_t index) const { return m_slots[(m_head + index) & (m_slots.size() - 1)]; }

  void Swap(JobRing& other) {
    m_slots.swap(other.m_slots);
    std::swap(m_head, other.m_head);
    std::swap(m_size, other.m_size);
  }

  // Empties the ring; lets go of its room when a burst made it large.
  void Clear() {
    m_head = m_size = 0;
    if (m_slots.size() > kKeptSlots) {
      std::vector<Job>().swap(m_slots);
    }
  }

 private:
  static constexpr size_t kKeptSlots = 4096;

  void Grow() {
    std::vector<Job> slots(m_slots.empty() ? 16 : m_slots.size() * 2);
    for (size_t i = 0; i < m_size; ++i) {
      slots[i] = At(i);
    }
    m_slots.swap(slots);
    m_head = 0;
  }

  std::vector<Job> m_slots;  // a power of two long
  size_t m_head = 0;
  size_t m_size = 0;
};

// ---- Queues -----------------------------------------------------------------

// Marks the calling thread as running blocks of `queue` for the scope.
class QueueFrame {
 public:
  explicit QueueFrame(Queue* queue);
  ~QueueFrame();
  QueueFrame(const QueueFrame&) = delete;
  QueueFrame& operator=(const QueueFrame&) = delete;

  // True when the calling thread runs inside `queue` (directly or further out).
  static bool Contains(const Queue* queue);

 private:
  Queue* m_queue;
  QueueFrame* m_outer;
};

class Queue final : public dispatch_queue_s {
 public:
  enum class Kind { kGlobal, kMain, kSerial, kConcurrent };

  Queue(Kind kind, const char* label);
  ~Queue() override;

  Kind GetKind() const { return m_kind; }
  const char* Label() const { return m_label.c_str(); }

  // Queues `job`; for concurrent queues the job already holds its reference.
  void Async(const Job& job);
  void Sync(void* context, dispatch_function_t function);

  // Main queue only.
  int WakeupFd();
  void DrainMain();

 private:
  class DrainNode final : public WorkItem {
   public:
    explicit DrainNode(Queue* queue) : m_queue(queue) {}
    void Run() override { m_queue->DrainSerial(); }

   private:
    Queue* m_queue;
  };

  void DrainSerial();
  void SyncSerial(void* context, dispatch_function_t function);
  void SyncMain(void* context, dispatch_function_t function);
  // Appends under m_mutex; returns true when the queue must be scheduled.
  bool AppendLocked(const Job& job);

  const Kind m_kind;
  const std::string m_label;

  // Serial and main queues.
  SpinMutex m_mutex;
  JobRing m_jobs;
  // Serial: the queue is in the pool's list or owned by a thread (a drain or a
  // dispatch_sync); that owner holds one reference to it.
  bool m_scheduled = false;
  DrainNode m_drainNode{this};
  // Serial: the batch being run, used by the owner only; kept between drains
  // so that its room is reused.
  JobRing m_running;

  // Main queue: eventfd readable while blocks wait; m_signaled mirrors it.
  alignas(64) int m_wakeFd = -1;
  bool m_signaled = false;
};

inline Queue* AsQueue(dispatch_queue_t queue) {
  return static_cast<Queue*>(queue);
}

// Queues a job on `queue`; jobs of concurrent queues get a reference to
// their queue.
void Enqueue(Queue* queue, Job job);

// The queue a source or notification targets: the default global queue for
// null.
Queue* TargetQueue(dispatch_queue_t queue);

// ---- Worker pool ------------------------------------------------------------

// The pool's list of jobs: first in, first out, in segments of fixed size
// linked one after the other. Producers and consumers each have a lock of
// their own, so that a submitting thread never waits for a worker taking a
// job, nor the other way round; they meet only on the slots themselves.
class JobQueue {
 public:
  JobQueue();
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  void Push(const Job& job);
  bool Pop(Job& job);
  bool Empty();
  // Jobs queued and taken so far.
  uint64_t Pushed();
  uint64_t Taken();

 private:
  static constexpr uint32_t kSlots = 254;
  struct Segment {
    std::atomic<Segment*> next{nullptr};
    // Slots filled so far; a slot is written before the count that covers it.
    std::atomic<uint32_t> published{0};
    Job slots[kSlots];
  };

  Segment* NewSegment();
  void Recycle(Segment* segment);
  // Under m_headMutex: moves past a used-up segment; false when none follows.
  bool AdvanceLocked();

  alignas(64) SpinMutex m_tailMutex;
  Segment* m_tail;
  uint32_t m_tailCount = 0;
  uint64_t m_pushed = 0;

  alignas(64) SpinMutex m_headMutex;
  Segment* m_head;
  uint32_t m_headIndex = 0;
  uint32_t m_headKnown = 0;  // m_head->published as last read
  uint64_t m_taken = 0;

  // One used-up segment kept for the next one the tail needs.
  alignas(64) std::atomic<Segment*> m_spare{nullptr};
};

class Pool {
 public:
  static Pool& Get();

  void Submit(const Job& job);
  // From a worker that is about to look for work itself (a drain going to the
  // back of the line): queues without waking anyone.
  void Resubmit(const Job& job);

  // Called around a wait on a worker thread, so that queued work gets another
  // thread meanwhile. Do nothing on other threads.
  static void WillBlock();
  static void DidUnblock();

  size_t WorkerCount();
  size_t BusyWorkerCount() { return Awake(State()); }
  void SetIdleTimeout(std::chrono::nanoseconds timeout);

  // The poller (the thread waiting for events, see EventLoop) around the
  // handling of what one wait returned. When the events made jobs and no
  // worker is awake, LeaveEvents runs them on the calling thread, which the
  // event woke, instead of waking a worker for them; polling is vacant
  // meanwhile, for at most kLendTicks: then the monitor hands it to another
  // thread (as does a dispatch wait in one of the jobs), and LeaveEvents
  // returns true once the jobs are done: the caller works as a worker from
  // then on.
  void EnterEvents();
  bool LeaveEvents();
  // The event loop's own thread: it polls first, as a worker listed as any.
  void PollThenWork();

 private:
  Pool();

  // From a thread that saw no worker awake, or the monitor asleep, after it
  // queued a job: wakes or starts a worker when none is awake, and gets the
  // monitor watching.
  void GetHelp();
  void HelpLocked(std::unique_lock<std::mutex>& lock);
  // A worker for the monitor: an idle one woken, else a new one. False when
  // there is none to be had.
  bool AddWorkerLocked(std::unique_lock<std::mutex>& lock);

  // A thread working for the pool, on its own stack, listed under m_mutex so
  // that the monitor can look at the threads counted awake.
  struct WorkerRecord {
    pid_t tid = 0;
    std::atomic<bool> awake{true};  // running jobs, not idle nor polling
    // Its /proc/self/task/<tid>/stat, opened by the monitor at its first look and closed by
    // the worker as it leaves, both under the pool's mutex.
    int statFd = -1;
    // Whether it runs a job, and whether that job still counts it awake: a job held in a wait
    // the pool cannot see (a condition variable, a blocking read) stops counting once the
    // monitor, looking at a stall, finds it asleep in the kernel (kJobUncounted), so that the
    // jobs queued from then on get another worker at once. The monitor takes the count away
    // under m_mutex; the worker gives it back at the job's end (or before a dispatch wait),
    // the exchange of `job` deciding which of the two came first.
    static constexpr uint32_t kNoJob = 0;
    static constexpr uint32_t kJobCounted = 1;
    static constexpr uint32_t kJobUncounted = 2;
    std::atomic<uint32_t> job{kNoJob};
    // Inside a dispatch wait, which already took its count away (under m_mutex).
    bool inWait = false;
    WorkerRecord* next = nullptr;
    WorkerRecord* prev = nullptr;
  };
  // Takes the count of the workers awake away from those whose job sleeps in the kernel.
  // Call with m_mutex held.
  void UncountSleepersLocked();
  // Gives a worker's count back after the monitor took it. Call with m_mutex held.
  void RecountLocked(WorkerRecord& record);
  void WorkerMain(bool pollFirst);
  // A new thread for the pool, which polls first when `pollFirst`; false when none could be
  // had. Its counts are the caller's.
  bool StartThread(bool pollFirst);
  // Runs jobs as a worker until the idle timeout, listed for the time; polls first when
  // `pollFirst` (a thread that takes polling over as it starts).
  void Work(bool pollFirst);
  void WorkLoop(WorkerRecord& record);
  // Runs one job taken from the list on the worker of `record`.
  void RunJob(WorkerRecord& record, Job& job);
  // From the monitor (at the limit of a lend) or the lender (entering a dispatch wait): an
  // idle worker, else a new thread, takes polling over, and the lender works as a worker
  // from then on; nothing changes when no thread can be had. Call with m_mutex held and a
  // lend under way.
  void EndLendLocked(std::unique_lock<std::mutex>& lock);
  // Starts the monitor, or wakes it `ticks` from now when it sleeps. Call with m_mutex held.
  void WatchLocked(std::unique_lock<std::mutex>& lock, unsigned ticks);
  void MonitorMain();
  // Whether a worker counted awake is asleep in the kernel (a wait dispatch
  // cannot see) rather than runnable: its state in /proc/self/task. Call with
  // m_mutex held.
  bool AwakeWorkerAsleepLocked();
  // Reserves a thread under the lock; StartReserved starts it after unlocking.
  bool ReserveThreadLocked();
  void StartReserved();

  JobQueue m_jobs;

  // The pool's state that submitters read without the lock, in one word: the
  // count of workers neither idle nor blocked in a dispatch wait (running a
  // job, looking for one, woken or starting; and the poller while it handles
  // events), for which a queued job needs nobody woken while one is awake;
  // whether the monitor sleeps; whether the poller handles events. Changed
  // only by read-modify-write operations (see the scheme at the top of
  // pool.cpp), under m_mutex but for the poller's own count and flag.
  static constexpr uint64_t kAwakeMask = 0xffffffffu;
  static constexpr uint64_t kMonitorAsleep = uint64_t{1} << 32;
  static constexpr uint64_t kPolling = uint64_t{1} << 33;
  static unsigned Awake(uint64_t state) { return static_cast<unsigned>(state & kAwakeMask); }
  uint64_t AddAwake(int n) {
    return m_state.fetch_add(static_cast<uint64_t>(static_cast<int64_t>(n)),
                             std::memory_order_acq_rel);
  }
  uint64_t SetFlags(uint64_t flags, bool on) {
    return on ? m_state.fetch_or(flags, std::memory_order_acq_rel)
              : m_state.fetch_and(~flags, std::memory_order_acq_rel);
  }
  uint64_t State() { return m_state.load(std::memory_order_acquire); }
  alignas(64) std::atomic<uint64_t> m_state{kMonitorAsleep};

  // An idle worker's place in the list of idle workers, on its own stack.
  struct IdleSlot {
    std::condition_variable cv;
    IdleSlot* next = nullptr;
    bool woken = false;
    bool poll = false;  // woken to take over polling
  };
  // Hands a wakeup to the idle worker that went idle last, so that the others
  // stay idle and leave after their timeout. Needs an idle worker.
  void WakeIdleLocked(std::unique_lock<std::mutex>& lock, bool poll);
  // Takes a worker that stops being idle by itself out of the list.
  void RemoveIdleLocked(IdleSlot* slot);

  // Gets the monitor, asleep since the list was last empty, watching the jobs queued since:
  // it wakes once `ticks` have passed (kQuickStallTicks, the first moment it can decide
  // anything, or a lend's limit), by the timer below; a burst of short jobs that is over by
  // then costs it one wakeup rather than one per tick. Clears kMonitorAsleep. Call with
  // m_mutex held and the monitor asleep.
  void WakeMonitorLocked(std::unique_lock<std::mutex>& lock, unsigned ticks);
  // The monitor's sleep until WakeMonitorLocked: releases m_mutex meanwhile.
  void MonitorSleepLocked(std::unique_lock<std::mutex>& lock);
  // From a worker that found the list empty while the monitor's timer is armed: the jobs it
  // was armed for are all taken, and the monitor sleeps on without waking. Call with m_mutex
  // held.
  void DisarmMonitorLocked(std::unique_lock<std::mutex>& lock);

  alignas(64) std::mutex m_mutex;
  std::condition_variable m_monitorCv;
  // A one-shot timerfd that ends the monitor's sleep, armed by WakeMonitorLocked; -1 when
  // none could be had, and the monitor is then woken at once through m_monitorCv.
  int m_monitorTimer = -1;
  // Armed by WakeMonitorLocked, and the monitor not yet back from its sleep.
  bool m_monitorArmed = false;
  // The jobs taken when the monitor was last woken: no job taken since, kQuickStallTicks
  // later, is a stall.
  uint64_t m_takenAtWake = 0;
  // The ticks from that wake to the monitor's first look (kQuickStallTicks, or the lend's).
  unsigned m_wakeTicks = 0;
  unsigned m_threads = 0;       // alive or reserved
  unsigned m_idle = 0;          // waiting for work, not yet handed a wakeup
  IdleSlot* m_idleTop = nullptr;  // those, the latest first
  WorkerRecord* m_workers = nullptr;  // every thread in Work
  unsigned m_blocked = 0;       // workers inside a dispatch wait
  unsigned m_cpus = 1;
  bool m_monitorStarted = false;
  std::chrono::nanoseconds m_idleTimeout{std::chrono::seconds(5)};
  // The lend (see LeaveEvents): the poller running the jobs its events made, with polling
  // vacant until m_lendUntil at the latest. m_lender is its record while it lasts, changed
  // under m_mutex; the lender reads it between jobs, and finds another value (none, or a
  // later lender's) once polling went to another thread.
  std::atomic<WorkerRecord*> m_lender{nullptr};
  std::chrono::steady_clock::time_point m_lendUntil{};
};

// Scope of a wait that may block a worker thread.
class BlockingScope {
 public:
  BlockingScope() { Pool::WillBlock(); }
  ~BlockingScope() { Pool::DidUnblock(); }
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;
};

// Blocks every asynchronous signal in the calling thread (dispatch's own
// threads run with them blocked, so that signal sources see them) and restores
// the previous mask at the end of the scope; threads started meanwhile inherit
// the blocked mask.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t m_old;
};

// ---- Event thread -----------------------------------------------------------

class Source;

// A timer of a source or of dispatch_after. Every field is guarded by the
// event loop's mutex.
struct TimerEntry {
  TimerClock clock = TimerClock::kUptime;
  int64_t deadline = 0;
  int64_t interval = 0;    // 0: one shot
  bool scheduled = false;  // has a deadline still to come
  bool armed = false;      // in the loop's timer list
  std::multimap<int64_t, TimerEntry*>::iterator position;
  // Source timer: the source's schedule generation when it was set.
  Source* source = nullptr;
  uint64_t generation = 0;
  // dispatch_after: the job and its queue (retained).
  Queue* queue = nullptr;
  Job job;
  bool after = false;
};

// One thread at a time, the poller, waits for events and turns them into work;
// it never runs a caller's code while it polls. The loop's own thread is the
// first poller; when the events made jobs and no worker is awake, the poller
// runs them itself before it polls again (Pool::LeaveEvents), so that the
// thread the event woke is the one that handles it, and polling goes to
// another thread if they take long.
class EventLoop {
 public:
  static EventLoop& Get();

  // Waits for events and handles them until polling went to another thread
  // (see Pool::LeaveEvents).
  void Poll();

  // Source timers. SetTimer replaces the schedule and arms it when `arm`.
  void SetTimer(TimerEntry* entry, TimerClock clock, int64_t deadline, int64_t interval,
                uint64_t generation, bool arm);
  void ClearTimer(TimerEntry* entry);
  void ArmTimer(TimerEntry* entry);
  void DisarmTimer(TimerEntry* entry);

  void After(TimerClock clock, int64_t deadline, Queue* queue, const Job& job);

  // Read and write sources: `fd` is the source's own duplicate; registered
  // armed for one event (EPOLLONESHOT). 0 on failure (errno set).
  uint64_t AddFd(Source* source, int fd, uint32_t events);
  void RearmFd(int fd, uint32_t events, uint64_t id);
  void RemoveFd(int fd, uint64_t id);

  // Vnode sources: `fd` is the source's own duplicate; a folder's parent is
  // watched as well. Returns the watch, -1 on failure (errno set).
  int AddVnode(Source* source, int fd, bool folder);
  void RemoveVnode(Source* source);

  bool AddSignal(Source* source, int signo);
  void RemoveSignal(Source* source, int signo);

 private:
  EventLoop();
  void Main();
  void ProgramTimerLocked(TimerClock clock);
  void FireTimers(TimerClock clock);
  void ReadInotify();
  void ReadSignals();
  void ReadForwardedSignals();
  void DeliverSignal(int signo, uint64_t count);
  void FdEvent(uint64_t id, uint32_t events);
  void ArmLocked(TimerEntry* entry);
  void DisarmLocked(TimerEntry* entry);

  struct Impl;
  std::unique_ptr<Impl> m_impl;
  std::mutex m_mutex;
};

// ---- Sources ----------------------------------------------------------------

enum class SourceKind { kTimer, kRead, kWrite, kVnode, kSignal };

class Source final : public dispatch_source_s {
 public:
  static Source* Create(SourceKind kind, uintptr_t handle, uintptr_t mask, Queue* queue);

  // dispatch interface
  void SetEventHandler(dispatch_block_t block, dispatch_function_t function);
  void SetCancelHandler(dispatch_block_t block, dispatch_function_t function);
  void Suspend();
  void Resume();
  void Cancel();
  bool IsCancelled();
  uintptr_t Data();
  uintptr_t Handle() const { return m_handle; }
  void SetTimer(dispatch_time_t start, uint64_t interval);

  // From the event thread.
  void TimerFired(uint64_t generation, uint64_t count);
  void FdReady(uint64_t id, uint32_t events);
  // `parent`: the event is on the parent of a folder source.
  void VnodeChanged(uint32_t inotifyMask, bool parent);
  void SignalsArrived(uint64_t count);

 private:
  struct Handler {
    dispatch_block_t block;
    dispatch_function_t function = nullptr;
  };
  Source(SourceKind kind, uintptr_t handle, uintptr_t mask, Queue* queue);
  ~Source() override;

  void SetHandler(std::shared_ptr<const Handler>& slot, dispatch_block_t block,
                  dispatch_function_t function);
  bool Register();
  void UnregisterLocked();
  void MergeLocked(uintptr_t data);
  Job InvokeJob();
  void ScheduleInvokeLocked();
  void Invoke();
  void ArmFdLocked();
  void CallHandler(const std::shared_ptr<const Handler>& handler);

  const SourceKind m_kind;
  const uintptr_t m_handle;
  const uintptr_t m_mask;
  Queue* const m_queue;  // retained

  std::mutex m_mutex;
  int m_suspendCount = 1;
  bool m_activated = false;  // resumed at least once
  bool m_cancelled = false;
  bool m_cancelDone = false;
  bool m_invokeQueued = false;  // an invoke is queued or running
  bool m_pending = false;
  uintptr_t m_pendingData = 0;
  uintptr_t m_data = 0;
  std::shared_ptr<const Handler> m_eventHandler;
  std::shared_ptr<const Handler> m_cancelHandler;

  // Descriptor kinds: the source's own duplicate of the handle.
  int m_fd = -1;
  uint64_t m_fdId = 0;
  bool m_fdArmed = false;
  bool m_alwaysReady = false;  // a regular file: epoll refuses it, reads never wait
  // Vnode: the inotify watch and what the file looked like at the last event.
  int m_watch = -1;
  uint64_t m_lastSize = 0;
  uint64_t m_lastLinks = 0;
  // Timer.
  TimerEntry m_timer;
  uint64_t m_timerGeneration = 0;
  // Signal.
  bool m_signalRegistered = false;
};

inline Source* AsSource(dispatch_source_t source) {
  return static_cast<Source*>(source);
}

}  // namespace dispatch_impl
