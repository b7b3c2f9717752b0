// Queues: global, main, serial and concurrent; async, sync and after.
#include <dispatch/mainQueueDrain.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/threadLocal.h"
#include "internal.h"

// Routes blocks and functions to queues and keeps serial queues strictly one at a time. Global and
// concurrent work goes straight to the pool; a serial queue collects jobs in a ring that one drain
// at a time empties, and the main queue collects them for whichever thread calls its drain. For a
// serial queue, m_scheduled means that someone, a drain or a dispatch_sync caller, owns the queue
// and holds one reference, and both pass together from owner to owner. A per-thread chain of
// QueueFrame objects records which queues the thread is inside, so a sync that would wait for
// itself crashes instead of hanging.
struct dispatch_queue_attr_s {};
const dispatch_queue_attr_s dispatch_queue_attr_concurrent{};

namespace dispatch_impl {
namespace {

// Innermost frame of the calling thread; older frames are reached through m_outer.
constinit quelt::ThreadLocal<QueueFrame*> t_frame;

// Set once by one thread, waited for by another. The setter's last touch is
// the unlock, so the waiter may destroy it as soon as Wait returns.
class Handshake {
 public:
  void Set() {
    std::lock_guard lock(m_mutex);
    m_set = true;
    m_cv.notify_one();
  }

  void Wait() {
    BlockingScope blocking;
    std::unique_lock lock(m_mutex);
    // The predicate covers both a Set that came before the wait and spurious wakeups.
    m_cv.wait(lock, [this] { return m_set; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set = false;
};

// A dispatch_sync waiting for its turn on a serial queue. When the drain
// reaches it, ownership of the queue (and of the drain's reference) passes to
// the waiting caller, who runs the block on its own thread.
class SyncHandoff final : public WorkItem {
 public:
  SyncHandoff() { m_tag = Tag::kSyncHandoff; }
  // DrainSerial recognises the tag and grants the handoff instead of running it.
  void Run() override { Crash("a sync handoff was run as work"); }
  void Grant() { m_granted.Set(); }
  void Wait() { m_granted.Wait(); }

 private:
  Handshake m_granted;
};

// A dispatch_sync onto the main queue: the block runs on the draining thread.
class MainSync final : public WorkItem {
 public:
  MainSync(void* context, dispatch_function_t function)
      : m_context(context), m_function(function) {}

  void Run() override {
    m_function(m_context);
    // Must come last: the item lives on the waiting caller's stack and may be gone once Wait
    // returns.
    m_done.Set();
  }
  void Wait() { m_done.Wait(); }

 private:
  void* m_context;
  dispatch_function_t m_function;
  Handshake m_done;
};

// Index 0 is background, 1 low, 2 default and 3 high. The index is not checked, so callers must
// stay within that range.
Queue* GlobalQueue(int index) {
  static Queue* queues[] = {
      new Queue(Queue::Kind::kGlobal, "global-background"),
      new Queue(Queue::Kind::kGlobal, "global-low"),
      new Queue(Queue::Kind::kGlobal, "global-default"),
      new Queue(Queue::Kind::kGlobal, "global-high"),
  };
  return queues[index];
}

Queue* MainQueue() {
  static Queue* queue = new Queue(Queue::Kind::kMain, "main");
  return queue;
}

void CheckQueue(dispatch_queue_t queue, const char* operation) {
  if (!queue) {
    fprintf(stderr, "dispatch: %s on a null queue\n", operation);
    Crash("bad queue");
  }
}

}  // namespace

// ---- Jobs -------------------------------------------------------------------

void Job::Run() const {
  // Null for jobs of serial and main queues, whose drains push their own frame.
  Queue* owner = queue;
  {
    // The inner scope pops the frame before Release below, which may drop the last reference to
    // the queue it points to.
    std::optional<QueueFrame> frame;
    if (owner) {
      frame.emplace(owner);
    }
    if (item) {
      item->Run();
    } else {
      function(context);
    }
  }
  if (owner) {
    Release(owner);
  }
}

// Jobs bound for the pool carry their queue and a reference to it, which Job::Run gives back.
// Serial and main jobs need neither, since they stay inside the queue until its drain runs them.
void Enqueue(Queue* queue, Job job) {
  Queue::Kind kind = queue->GetKind();
  if (kind == Queue::Kind::kGlobal || kind == Queue::Kind::kConcurrent) {
    Retain(queue);
    job.queue = queue;
  }
  queue->Async(job);
}

Queue* TargetQueue(dispatch_queue_t queue) {
  return queue ? AsQueue(queue) : GlobalQueue(2);
}

// ---- Frames -----------------------------------------------------------------

QueueFrame::QueueFrame(Queue* queue) : m_queue(queue), m_outer(t_frame.Get()) {
  // Frames form a stack, so they must be destroyed in reverse order on the thread that created
  // them.
  t_frame.Set(this);
}

QueueFrame::~QueueFrame() {
  t_frame.Set(m_outer);
}

// Searches outer frames too: inside a sync from serial queue A onto serial queue B, both A and B
// are found.
bool QueueFrame::Contains(const Queue* queue) {
  for (QueueFrame* frame = t_frame.Get(); frame; frame = frame->m_outer) {
    if (frame->m_queue == queue) {
      return true;
    }
  }
  return false;
}

// ---- Queue ------------------------------------------------------------------

Queue::Queue(Kind kind, const char* label) : m_kind(kind), m_label(label ? label : "") {
  if (kind == Kind::kGlobal || kind == Kind::kMain) {
    ObjectAccess::MakeImmortal(this);
  }
  if (kind == Kind::kMain) {
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
      Crash("cannot create the main queue's eventfd");
    }
  }
}

Queue::~Queue() {
  if (m_wakeFd >= 0) {
    close(m_wakeFd);
  }
}

// The caller must hold m_mutex. True means the queue was idle and the caller must now take a
// reference and submit the drain node; false means the current owner will get to the job.
bool Queue::AppendLocked(const Job& job) {
  m_jobs.Push(job);
  if (m_scheduled) {
    return false;
  }
  m_scheduled = true;
  return true;
}

void Queue::Async(const Job& job) {
  switch (m_kind) {
    case Kind::kGlobal:
    case Kind::kConcurrent:
      Pool::Get().Submit(job);
      return;
    case Kind::kSerial: {
      bool schedule;
      {
        std::lock_guard lock(m_mutex);
        schedule = AppendLocked(job);
        if (schedule) {
          Retain(this);  // the drain's reference
        }
      }
      if (schedule) {
        Pool::Get().Submit(Job::Item(&m_drainNode));
      }
      return;
    }
    case Kind::kMain: {
      std::lock_guard lock(m_mutex);
      m_jobs.Push(job);
      // One write covers all jobs queued before the next drain: three calls in a row push three
      // jobs but signal once.
      if (!m_signaled) {
        m_signaled = true;
        uint64_t one = 1;
        while (write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
      }
      return;
    }
  }
}

void Queue::DrainSerial() {
  // Runs batches until the queue is empty; after kBudget jobs it goes to the
  // back of the pool's list so that one busy queue cannot hold a worker.
  constexpr size_t kBudget = 1024;
  size_t ran = 0;
  {
    QueueFrame frame(this);
    for (;;) {
      {
        std::lock_guard lock(m_mutex);
        if (m_jobs.Empty()) {
          // Cleared under the same lock as the empty check. Otherwise a job appended in between
          // would find the flag still set and nobody would schedule a drain for it.
          m_scheduled = false;
          break;
        }
        // Only the queue's owner touches m_running, so the batch runs without the lock while new
        // jobs gather in m_jobs.
        m_running.Swap(m_jobs);
      }
      size_t count = m_running.Size();
      for (size_t i = 0; i < count; ++i) {
        const Job& job = m_running.At(i);
        if (job.IsSyncHandoff()) {
          auto* handoff = static_cast<SyncHandoff*>(job.item);
          {
            // The rest of the batch goes back in front of what came since.
            std::lock_guard lock(m_mutex);
            // Walks backwards to keep the order. With five jobs and the handoff at index 1, it
            // pushes 4, 3, 2 to the front, leaving 2, 3, 4 ahead of newer jobs.
            for (size_t j = count; j > i + 1; --j) {
              m_jobs.PushFront(m_running.At(j - 1));
            }
          }
          // Must precede Grant, after which the new owner may start another drain that uses
          // m_running.
          m_running.Clear();
          // The caller owns the queue and our reference from here on.
          handoff->Grant();
          return;
        }
        job.Run();
      }
      m_running.Clear();
      ran += count;
      // Checked between batches only, so a single batch of 5000 runs whole. Two batches of 600
      // reach 1200 and yield if more work is waiting.
      if (ran >= kBudget) {
        {
          std::lock_guard lock(m_mutex);
          if (m_jobs.Empty()) {
            m_scheduled = false;
            break;
          }
        }
        // m_scheduled stays set and the reference travels with the drain node, so no second drain
        // can start meanwhile.
        Pool::Get().Resubmit(Job::Item(&m_drainNode));
        return;
      }
    }
  }
  Release(this);
}

void Queue::Sync(void* context, dispatch_function_t function) {
  switch (m_kind) {
    case Kind::kGlobal:
    case Kind::kConcurrent: {
      // Runs on the calling thread without using the pool; these queues promise no exclusion, so
      // nothing has to be waited for.
      QueueFrame frame(this);
      function(context);
      return;
    }
    case Kind::kSerial:
      SyncSerial(context, function);
      return;
    case Kind::kMain:
      SyncMain(context, function);
      return;
  }
}

void Queue::SyncSerial(void* context, dispatch_function_t function) {
  // The caller would wait for a queue that cannot advance until the caller itself returns.
  if (QueueFrame::Contains(this)) {
    Crash("dispatch_sync onto a serial queue that the calling thread is running on");
  }
  bool owned = false;
  {
    std::lock_guard lock(m_mutex);
    if (!m_scheduled && m_jobs.Empty()) {
      // Idle: take the queue at once, as a drain would.
      m_scheduled = true;
      Retain(this);
      owned = true;
    }
  }
  if (!owned) {
    SyncHandoff handoff;
    bool schedule;
    {
      std::lock_guard lock(m_mutex);
      // The lock was dropped since the idle check, so the former owner may have finished. In that
      // case this call has to start the drain that will reach the handoff.
      schedule = AppendLocked(Job::Item(&handoff));
      if (schedule) {
        Retain(this);
      }
    }
    if (schedule) {
      Pool::Get().Submit(Job::Item(&m_drainNode));
    }
    // Returns owning the queue and the drain's reference, just as the idle path does.
    handoff.Wait();
  }
  {
    QueueFrame frame(this);
    function(context);
  }
  // Give the queue up: to a drain when blocks came meanwhile.
  {
    std::lock_guard lock(m_mutex);
    if (!m_jobs.Empty()) {
      // Leaves m_scheduled set and skips Release, because the submitted drain inherits ownership
      // and the reference.
      Pool::Get().Submit(Job::Item(&m_drainNode));
      return;
    }
    m_scheduled = false;
  }
  Release(this);
}

void Queue::SyncMain(void* context, dispatch_function_t function) {
  if (QueueFrame::Contains(this)) {
    Crash("dispatch_sync onto the main queue from a main-queue block");
  }
  MainSync item(context, function);
  // The item can live on this stack because the wait below lasts until it has run. Another thread
  // must be draining the main queue for that to happen.
  Async(Job::Item(&item));
  item.Wait();
}

int Queue::WakeupFd() {
  return m_wakeFd;
}

void Queue::DrainMain() {
  if (QueueFrame::Contains(this)) {
    return;  // nested loop inside a main-queue block: the queue is serial
  }
  JobRing batch;
  {
    // Taking the jobs and resetting the signal form one step. If the lock were dropped between
    // them, a new job could skip its write and then have the pending wakeup read away.
    std::lock_guard lock(m_mutex);
    batch.Swap(m_jobs);
    if (m_signaled) {
      m_signaled = false;
      uint64_t value;
      while (read(m_wakeFd, &value, sizeof value) < 0 && errno == EINTR) {
      }
    }
  }
  QueueFrame frame(this);
  // Jobs queued by this batch land in m_jobs and signal the descriptor again, so they wait for the
  // next drain.
  for (size_t i = 0; i < batch.Size(); ++i) {
    batch.At(i).Run();
  }
}

}  // namespace dispatch_impl

using namespace dispatch_impl;

dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags) {
  // Nonzero flags yield null, whereas an unknown identifier falls back to the default queue.
  if (flags != 0) {
    return nullptr;
  }
  switch (identifier) {
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND:
    case 0x09:  // background class
      return GlobalQueue(0);
    case DISPATCH_QUEUE_PRIORITY_LOW:
    case 0x11:  // utility class
      return GlobalQueue(1);
    case DISPATCH_QUEUE_PRIORITY_HIGH:
    case 0x19:  // user-initiated class
    case 0x21:  // user-interactive class
      return GlobalQueue(3);
    default:
      return GlobalQueue(2);
  }
}

dispatch_queue_t dispatch_get_main_queue(void) {
  return MainQueue();
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  // Any attribute other than the concurrent one, null included, gives a serial queue.
  return new Queue(
      attr == DISPATCH_QUEUE_CONCURRENT ? Queue::Kind::kConcurrent : Queue::Kind::kSerial, label);
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
  CheckQueue(queue, "dispatch_queue_get_label");
  return AsQueue(queue)->Label();
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  CheckQueue(queue, "dispatch_async");
  Enqueue(AsQueue(queue), Job::Block(std::move(block)));
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  CheckQueue(queue, "dispatch_async_f");
  Enqueue(AsQueue(queue), Job::Function(context, work));
}

void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block) {
  CheckQueue(queue, "dispatch_sync");
  // Passing the parameter's address is enough, since Sync returns only after the block has run.
  AsQueue(queue)->Sync(&block, [](void* context) { (*static_cast<dispatch_block_t*>(context))(); });
}

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  CheckQueue(queue, "dispatch_sync_f");
  AsQueue(queue)->Sync(context, work);
}

namespace {

void After(dispatch_time_t when, Queue* queue, const Job& job) {
  Deadline deadline = DecodeTime(when);
  // A deadline equal to or earlier than now is queued at once: 500 against a clock of 700 skips
  // the event loop.
  if (deadline.kind == Deadline::kAt && deadline.ns > ClockNow(deadline.clock)) {
    // Keeps the queue alive while the timer is pending, even if the caller releases it.
    Retain(queue);
    EventLoop::Get().After(deadline.clock, deadline.ns, queue, job);
    return;
  }
  Enqueue(queue, job);
}

}  // namespace

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
  CheckQueue(queue, "dispatch_after");
  // A job set for forever is dropped and never runs.
  if (when == DISPATCH_TIME_FOREVER) {
    return;
  }
  After(when, AsQueue(queue), Job::Block(std::move(block)));
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work) {
  CheckQueue(queue, "dispatch_after_f");
  // The work function is never called here, so a context that it would free stays with the caller.
  if (when == DISPATCH_TIME_FOREVER) {
    return;
  }
  After(when, AsQueue(queue), Job::Function(context, work));
}

int dispatch_main_queue_wakeup_fd(void) {
  return MainQueue()->WakeupFd();
}

void dispatch_main_queue_drain(void) {
  MainQueue()->DrainMain();
}

void dispatch_main(void) {
  int fd = MainQueue()->WakeupFd();
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    // Waits without a timeout; a failed or interrupted poll simply loops and waits again.
    if (poll(&wait, 1, -1) > 0) {
      MainQueue()->DrainMain();
    }
  }
}
