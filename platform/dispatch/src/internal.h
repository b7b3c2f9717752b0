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
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

// ---- Work items -------------------------------------------------------------

class Queue;

// One unit of work in a queue's or the pool's list (intrusive, single-linked).
struct WorkItem {
  enum class Tag : uint8_t { kPlain, kSyncHandoff };

  WorkItem* m_next = nullptr;
  Tag m_tag = Tag::kPlain;

  // Runs the work and disposes of the item; called exactly once.
  virtual void Run() = 0;

 protected:
  ~WorkItem() = default;
};

// A first-in first-out list of work items; the owner guards it.
class WorkList {
 public:
  bool Empty() const { return !m_head; }

  void Push(WorkItem* item) {
    item->m_next = nullptr;
    if (m_tail) {
      m_tail->m_next = item;
    } else {
      m_head = item;
    }
    m_tail = item;
  }

  // Puts a chain of items (linked through m_next) back in front.
  void PushFront(WorkItem* chain) {
    WorkItem* last = chain;
    while (last->m_next) {
      last = last->m_next;
    }
    last->m_next = m_head;
    if (!m_head) {
      m_tail = last;
    }
    m_head = chain;
  }

  WorkItem* Pop() {
    WorkItem* item = m_head;
    if (item) {
      m_head = item->m_next;
      if (!m_head) {
        m_tail = nullptr;
      }
    }
    return item;
  }

  // Empties the list; returns its items as a chain, oldest first.
  WorkItem* TakeAll() {
    WorkItem* chain = m_head;
    m_head = m_tail = nullptr;
    return chain;
  }

 private:
  WorkItem* m_head = nullptr;
  WorkItem* m_tail = nullptr;
};

// A block or function submitted by a caller.
class Continuation final : public WorkItem {
 public:
  static Continuation* Make(void* context, dispatch_function_t function);
  static Continuation* Make(dispatch_block_t&& block);

  // The concurrent queue the item runs for: Run marks the thread as running on
  // it and drops the reference the item holds.
  void SetQueue(Queue* queue) { m_queue = queue; }

  void Run() override;

 private:
  Continuation() = default;
  ~Continuation() = default;

  dispatch_function_t m_function = nullptr;
  void* m_context = nullptr;
  dispatch_block_t m_block;
  Queue* m_queue = nullptr;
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

  // Queues `item` (a Continuation or another item that disposes of itself).
  void Async(WorkItem* item);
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
  bool AppendLocked(WorkItem* item);

  const Kind m_kind;
  const std::string m_label;

  // Serial and main queues.
  std::mutex m_mutex;
  WorkList m_items;
  // Serial: the queue is in the pool's list or owned by a thread (a drain or a
  // dispatch_sync); that owner holds one reference to it.
  bool m_scheduled = false;
  DrainNode m_drainNode{this};

  // Main queue: eventfd readable while blocks wait; m_signaled mirrors it.
  int m_wakeFd = -1;
  bool m_signaled = false;
};

inline Queue* AsQueue(dispatch_queue_t queue) {
  return static_cast<Queue*>(queue);
}

// Queues a caller's item on `queue`; items of concurrent queues hold a
// reference to their queue.
void Enqueue(Queue* queue, Continuation* item);

// The queue a source or notification targets: the default global queue for
// null.
Queue* TargetQueue(dispatch_queue_t queue);

// ---- Worker pool ------------------------------------------------------------

class Pool {
 public:
  static Pool& Get();

  void Submit(WorkItem* item);

  // Called around a wait on a worker thread, so that queued work gets another
  // thread meanwhile. Do nothing on other threads.
  static void WillBlock();
  static void DidUnblock();

  size_t WorkerCount();
  void SetIdleTimeout(std::chrono::nanoseconds timeout);

 private:
  Pool();

  void WorkerMain();
  void MonitorMain();
  // Reserves a thread under the lock; StartReserved starts it after unlocking.
  bool ReserveThreadLocked();
  void StartReserved();

  std::mutex m_mutex;
  std::condition_variable m_workCv;
  std::condition_variable m_monitorCv;
  WorkList m_items;
  size_t m_pending = 0;
  uint64_t m_dequeued = 0;
  unsigned m_threads = 0;  // alive or reserved
  unsigned m_idle = 0;     // waiting for work, not yet handed a wakeup
  unsigned m_wakeups = 0;  // wakeups handed to idle workers, not yet taken
  unsigned m_blocked = 0;  // workers inside a dispatch wait
  unsigned m_cpus = 1;
  bool m_monitorStarted = false;
  bool m_monitorAsleep = false;
  std::chrono::nanoseconds m_idleTimeout{std::chrono::seconds(5)};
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
  // dispatch_after: the item and its queue.
  Queue* queue = nullptr;
  WorkItem* item = nullptr;
};

class EventLoop {
 public:
  static EventLoop& Get();

  // Source timers. SetTimer replaces the schedule and arms it when `arm`.
  void SetTimer(TimerEntry* entry, TimerClock clock, int64_t deadline, int64_t interval,
                uint64_t generation, bool arm);
  void ClearTimer(TimerEntry* entry);
  void ArmTimer(TimerEntry* entry);
  void DisarmTimer(TimerEntry* entry);

  void After(TimerClock clock, int64_t deadline, Queue* queue, WorkItem* item);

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
