// Groups, semaphores and once.
#include <optional>
#include <vector>

#include "internal.h"

namespace dispatch_impl {
namespace {

// Counts the open enters and holds the notifications to be queued when the count returns to 0.
class Group final : public dispatch_group_s {
 public:
  void Enter() {
    std::lock_guard lock(m_mutex);
    ++m_count;
  }

  void Leave() {
    std::vector<std::pair<Queue*, Job>> notify;
    {
      std::lock_guard lock(m_mutex);
      if (m_count == 0) {
        Crash("dispatch_group_leave without a matching dispatch_group_enter");
      }
      if (--m_count > 0) {
        return;
      }
      // The list is taken under the lock but queued after it is released, so Enqueue does not run
      // with the group's mutex held.
      notify.swap(m_notify);
      // Notifying under the lock means a waiter cannot return, and perhaps drop the group, before
      // this call is done. After the unlock `this` is used only if there were notifications, whose
      // reference still keeps it alive.
      m_cv.notify_all();
    }
    for (auto& [queue, item] : notify) {
      Enqueue(queue, item);
      Release(queue);
    }
    if (!notify.empty()) {
      Release(this);  // taken by the first notification; may be the last
    }
  }

  intptr_t Wait(dispatch_time_t timeout) {
    Deadline deadline = DecodeTime(timeout);
    std::optional<BlockingScope> blocking;
    // A poll with DISPATCH_TIME_NOW does not block, so no blocking is announced.
    if (deadline.kind != Deadline::kNow) {
      blocking.emplace();
    }
    std::unique_lock lock(m_mutex);
    return WaitUntil(m_cv, lock, deadline, [this] { return m_count == 0; }) ? 0 : 1;
  }

  void Notify(Queue* queue, const Job& item) {
    {
      std::lock_guard lock(m_mutex);
      if (m_count > 0) {
        // Waiting notifications keep the group alive until it empties.
        if (m_notify.empty()) {
          // One reference serves the whole batch: three waiting notifications hold the group once
          // and each its own queue.
          Retain(this);
        }
        Retain(queue);
        m_notify.emplace_back(queue, item);
        return;
      }
    }
    Enqueue(queue, item);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  long m_count = 0;
  std::vector<std::pair<Queue*, Job>> m_notify;
};

class Semaphore final : public dispatch_semaphore_s {
 public:
  explicit Semaphore(intptr_t value) : m_value(value) {}

  intptr_t Signal() {
    std::lock_guard lock(m_mutex);
    ++m_value;
    // The value is raised even when someone waits, and the woken thread takes it back down: 0
    // becomes 1, then 0. If another thread takes it first, the predicate in Wait puts the waiter
    // back to sleep.
    if (m_waiters > 0) {
      m_cv.notify_one();
      return 1;
    }
    return 0;
  }

  intptr_t Wait(dispatch_time_t timeout) {
    Deadline deadline = DecodeTime(timeout);
    std::unique_lock lock(m_mutex);
    if (m_value > 0) {
      --m_value;
      return 0;
    }
    if (deadline.kind == Deadline::kNow) {
      return 1;
    }
    // The BlockingScope is set up without the mutex held. A signal in this gap is not lost,
    // because it raises m_value and the predicate looks at that before sleeping.
    lock.unlock();
    BlockingScope blocking;
    lock.lock();
    ++m_waiters;
    bool taken = WaitUntil(m_cv, lock, deadline, [this] { return m_value > 0; });
    --m_waiters;
    if (!taken) {
      return 1;
    }
    --m_value;
    return 0;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  intptr_t m_value;
  long m_waiters = 0;
};

Group* AsGroup(dispatch_group_t group) {
  if (!group) {
    Crash("null dispatch group");
  }
  return static_cast<Group*>(group);
}

Semaphore* AsSemaphore(dispatch_semaphore_t semaphore) {
  if (!semaphore) {
    Crash("null dispatch semaphore");
  }
  return static_cast<Semaphore*>(semaphore);
}

// Shared by all predicates, so finishing one wakes the waiters of the others too; each checks its
// own predicate again.
struct OnceState {
  std::mutex mutex;
  std::condition_variable cv;
};

OnceState& Once() {
  // Allocated once and not deleted, so it remains usable while static objects are being destroyed.
  static OnceState* state = new OnceState;
  return *state;
}

// A predicate goes from 0 (not started) to 1 (running) to this value.
constexpr long kOnceDone = ~0l;

}  // namespace
}  // namespace dispatch_impl

using namespace dispatch_impl;

dispatch_group_t dispatch_group_create(void) {
  return new Group;
}

void dispatch_group_enter(dispatch_group_t group) {
  AsGroup(group)->Enter();
}

void dispatch_group_leave(dispatch_group_t group) {
  AsGroup(group)->Leave();
}

intptr_t dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout) {
  return AsGroup(group)->Wait(timeout);
}

void dispatch_group_notify(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block) {
  AsGroup(group)->Notify(TargetQueue(queue), Job::Block(std::move(block)));
}

void dispatch_group_notify_f(dispatch_group_t group, dispatch_queue_t queue, void* context,
                             dispatch_function_t work) {
  AsGroup(group)->Notify(TargetQueue(queue), Job::Function(context, work));
}

void dispatch_group_async(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block) {
  Group* g = AsGroup(group);
  // Entering before the job is queued lets a wait that follows at once count it. The extra
  // reference keeps the group alive until Leave has returned, even if the caller releases it
  // first.
  g->Enter();
  Retain(g);
  dispatch_async(queue, [g, block = std::move(block)] {
    block();
    g->Leave();
    Release(g);
  });
}

void dispatch_group_async_f(dispatch_group_t group, dispatch_queue_t queue, void* context,
                            dispatch_function_t work) {
  Group* g = AsGroup(group);
  g->Enter();
  Retain(g);
  dispatch_async(queue, [g, context, work] {
    work(context);
    g->Leave();
    Release(g);
  });
}

dispatch_semaphore_t dispatch_semaphore_create(intptr_t value) {
  if (value < 0) {
    return nullptr;
  }
  return new Semaphore(value);
}

intptr_t dispatch_semaphore_signal(dispatch_semaphore_t semaphore) {
  return AsSemaphore(semaphore)->Signal();
}

intptr_t dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout) {
  return AsSemaphore(semaphore)->Wait(timeout);
}

void dispatch_once_f(dispatch_once_t* predicate, void* context, dispatch_function_t function) {
  std::atomic_ref<long> state(*predicate);
  if (state.load(std::memory_order_acquire) == kOnceDone) {
    return;
  }
  long expected = 0;
  // Only the thread that changes 0 to 1 runs the function; the others go on to wait below. The
  // function must not use the same predicate again, as it would wait for itself.
  if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    function(context);
    OnceState& once = Once();
    {
      // Storing under the mutex keeps the change from falling between a waiter's check and its
      // sleep, where the notification would be missed. The release store pairs with the acquire
      // load at the top, so a caller that skips the function still sees its effects.
      std::lock_guard lock(once.mutex);
      state.store(kOnceDone, std::memory_order_release);
    }
    once.cv.notify_all();
    return;
  }
  OnceState& once = Once();
  BlockingScope blocking;
  std::unique_lock lock(once.mutex);
  once.cv.wait(lock, [&] { return state.load(std::memory_order_acquire) == kOnceDone; });
}
