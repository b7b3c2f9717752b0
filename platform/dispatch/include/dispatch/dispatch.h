// Dispatch queues, groups, semaphores and event sources for Linux.
//
// The calling code is written against the platform's dispatch interface; this
// header provides the part of it that the tree uses, with the platform's
// names, over threads, epoll, timerfd, inotify and signalfd.
//
// Contract (numbered so that callers can point at a rule):
//  1. The global concurrent queue never starves: when every worker thread is
//     busy or blocked (in a dispatch wait or anywhere else) and work is queued,
//     another thread is started. A block queued while no worker is awake wakes
//     one at once, as does a worker entering a dispatch wait; while one is
//     awake, further threads come once queued work has waited for it (a tenth
//     of a millisecond without any block taken, or two milliseconds behind,
//     while the machine has a processor to spare; five milliseconds without
//     any block taken in any case). A worker that runs out of work sleeps at
//     once; threads that stay idle for a while leave. Priorities and
//     quality-of-service classes are accepted and not honoured: every global
//     queue feeds the same workers.
//  2. A serial queue runs one block at a time, in submission order. A
//     concurrent queue runs its blocks on the global workers, in parallel.
//  3. dispatch_sync onto a serial queue (or the main queue) that the calling
//     thread is already running on is a programming error and aborts the
//     process. A block given to dispatch_sync onto a serial or concurrent
//     queue runs on the calling thread; onto the main queue it runs on the
//     thread that drains the main queue.
//  4. The main queue is drained by whoever runs the main thread's loop, through
//     <dispatch/mainQueueDrain.h>, or by dispatch_main().
//  5. A source is created suspended (suspend count 1); dispatch_resume and
//     dispatch_suspend move the count; resuming below zero aborts. Its event
//     handler runs on the source's queue, never concurrently with itself; events
//     that come while the handler runs or while the source is suspended are
//     merged into one later delivery (timers and signals add up their counts,
//     vnode sources OR their flags, read and write sources report the latest
//     estimate).
//  6. After dispatch_source_cancel no new event handler starts; the cancel
//     handler runs once on the source's queue after the last event handler has
//     returned, as soon as the source is not suspended. Only then may the
//     caller close the source's descriptor. A source stays alive until its
//     cancellation has completed, whatever references were released.
//  7. Timers run on CLOCK_MONOTONIC (dispatch_time: uptime, stops while the
//     machine sleeps) or on the wall clock (dispatch_walltime). A timer
//     interval of 0 or DISPATCH_TIME_FOREVER makes a one-shot timer. Leeway is
//     accepted and ignored: timers fire as soon as they are due.
//  8. Signal sources see a signal whichever thread it is sent to. Dispatch's
//     own threads block every signal; a signal that every thread blocks is
//     read through a signalfd, and one that lands on a thread that does not
//     block it goes to a handler installed with the first source for that
//     signal, which forwards it (and calls the handler installed before, if
//     any). From then on the signal no longer takes its default action, also
//     while no source for it exists: such a signal is dropped.
//  9. Blocks are C++ callables (dispatch_block_t); the _f forms take a context
//     and a plain function. A block must not throw: an exception that leaves a
//     block ends the process.
// 10. Nothing polls: an idle process (idle queues, far-future timers) uses no
//     CPU.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <type_traits>

namespace dispatch_impl {
struct ObjectAccess;
}

// Base of every dispatch object. Reference counted: created with one
// reference, dispatch_retain adds one, dispatch_release drops one and destroys
// the object with the last.
struct dispatch_object_s {
  dispatch_object_s(const dispatch_object_s&) = delete;
  dispatch_object_s& operator=(const dispatch_object_s&) = delete;

 protected:
  dispatch_object_s() = default;
  virtual ~dispatch_object_s();

 private:
  friend struct dispatch_impl::ObjectAccess;
  std::atomic<long> m_refs{1};
  std::atomic<void*> m_context{nullptr};
  bool m_immortal = false;  // the global and main queues ignore retain/release
};

struct dispatch_queue_s : dispatch_object_s {};
struct dispatch_source_s : dispatch_object_s {};
struct dispatch_group_s : dispatch_object_s {};
struct dispatch_semaphore_s : dispatch_object_s {};

using dispatch_object_t = dispatch_object_s*;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_source_t = dispatch_source_s*;
using dispatch_group_t = dispatch_group_s*;
using dispatch_semaphore_t = dispatch_semaphore_s*;

using dispatch_block_t = std::function<void()>;
using dispatch_function_t = void (*)(void*);

// ---- Time -------------------------------------------------------------------

// A point in time: an uptime (CLOCK_MONOTONIC) value from dispatch_time, or a
// wall-clock value from dispatch_walltime; DISPATCH_TIME_NOW and
// DISPATCH_TIME_FOREVER are the two special values.
using dispatch_time_t = uint64_t;

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)

#ifndef NSEC_PER_SEC
#define NSEC_PER_SEC 1000000000ull
#endif
#ifndef NSEC_PER_MSEC
#define NSEC_PER_MSEC 1000000ull
#endif
#ifndef USEC_PER_SEC
#define USEC_PER_SEC 1000000ull
#endif
#ifndef NSEC_PER_USEC
#define NSEC_PER_USEC 1000ull
#endif

// `when` plus `delta` nanoseconds. DISPATCH_TIME_NOW means the current uptime;
// a wall-clock `when` stays on the wall clock; FOREVER stays FOREVER.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// The wall-clock time `when` (the current time when null) plus `delta`
// nanoseconds.
dispatch_time_t dispatch_walltime(const struct timespec* when, int64_t delta);

// ---- Objects ----------------------------------------------------------------

void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);

// An untyped value the owner keeps on the object; the _f handlers of a source
// receive it.
void* dispatch_get_context(dispatch_object_t object);
void dispatch_set_context(dispatch_object_t object, void* context);

// Sources only (rule 5).
void dispatch_suspend(dispatch_object_t object);
void dispatch_resume(dispatch_object_t object);

// ---- Queues -----------------------------------------------------------------

struct dispatch_queue_attr_s;
using dispatch_queue_attr_t = const dispatch_queue_attr_s*;
extern const dispatch_queue_attr_s dispatch_queue_attr_concurrent;

#define DISPATCH_QUEUE_SERIAL (static_cast<dispatch_queue_attr_t>(nullptr))
#define DISPATCH_QUEUE_CONCURRENT (&dispatch_queue_attr_concurrent)

#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND INT16_MIN

// A global concurrent queue; never released. `identifier` is a priority or a
// quality-of-service class; `flags` must be 0.
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);

// The main queue (serial; drained by the main thread's loop, rule 4).
dispatch_queue_t dispatch_get_main_queue(void);

// A new queue, serial when `attr` is DISPATCH_QUEUE_SERIAL (null), concurrent
// for DISPATCH_QUEUE_CONCURRENT. `label` may be null. The caller owns one
// reference. Blocks still queued keep the queue alive after the last release.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);

// The label given at creation ("" when none).
const char* dispatch_queue_get_label(dispatch_queue_t queue);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);

// Runs the block on the queue and returns when it has returned (rule 3).
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);

// Queues the block at `when`. DISPATCH_TIME_FOREVER drops it.
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work);

// Drains the main queue on the calling thread forever.
[[noreturn]] void dispatch_main(void);

// ---- Once -------------------------------------------------------------------

// Zero-initialised, static or global storage.
using dispatch_once_t = long;

// Runs `function(context)` exactly once per predicate; concurrent callers wait
// until that run has returned.
void dispatch_once_f(dispatch_once_t* predicate, void* context, dispatch_function_t function);

// Block form; the fast path (already done) costs one acquire load.
template <class F>
inline void dispatch_once(dispatch_once_t* predicate, F&& block) {
  if (std::atomic_ref<long>(*predicate).load(std::memory_order_acquire) == ~0l) {
    return;
  }
  using Fn = std::remove_reference_t<F>;
  dispatch_once_f(predicate, const_cast<void*>(static_cast<const void*>(&block)),
                  [](void* context) { (*static_cast<Fn*>(context))(); });
}

// ---- Groups -----------------------------------------------------------------

dispatch_group_t dispatch_group_create(void);
void dispatch_group_enter(dispatch_group_t group);
// A leave without a matching enter aborts.
void dispatch_group_leave(dispatch_group_t group);
// 0 when the group became empty before `timeout`, non-zero when it did not.
intptr_t dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout);
// Queues the block on `queue` once the group is empty (at once if it is).
void dispatch_group_notify(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);
void dispatch_group_notify_f(dispatch_group_t group, dispatch_queue_t queue, void* context,
                             dispatch_function_t work);
// dispatch_async with the group entered until the block has returned.
void dispatch_group_async(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);
void dispatch_group_async_f(dispatch_group_t group, dispatch_queue_t queue, void* context,
                            dispatch_function_t work);

// ---- Semaphores -------------------------------------------------------------

// Null when `value` is negative.
dispatch_semaphore_t dispatch_semaphore_create(intptr_t value);
// Non-zero when a waiting thread was woken.
intptr_t dispatch_semaphore_signal(dispatch_semaphore_t semaphore);
// 0 when the semaphore was taken before `timeout`, non-zero on timeout.
intptr_t dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout);

// ---- Sources ----------------------------------------------------------------

struct dispatch_source_type_s;
using dispatch_source_type_t = const dispatch_source_type_s*;

extern const dispatch_source_type_s dispatch_source_type_timer;
extern const dispatch_source_type_s dispatch_source_type_read;
extern const dispatch_source_type_s dispatch_source_type_write;
extern const dispatch_source_type_s dispatch_source_type_vnode;
extern const dispatch_source_type_s dispatch_source_type_signal;

// handle: 0; mask: 0; data: the number of times the timer fired since the
// last delivery.
#define DISPATCH_SOURCE_TYPE_TIMER (&dispatch_source_type_timer)
// handle: a descriptor; data: an estimate of the bytes ready to read (0 at end
// of file). The handler is called again as long as the descriptor stays
// readable.
#define DISPATCH_SOURCE_TYPE_READ (&dispatch_source_type_read)
// handle: a descriptor; data: an estimate of the room for writing.
#define DISPATCH_SOURCE_TYPE_WRITE (&dispatch_source_type_write)
// handle: a descriptor of an open file or folder; mask: DISPATCH_VNODE_*;
// data: the flags of the mask that happened since the last delivery.
#define DISPATCH_SOURCE_TYPE_VNODE (&dispatch_source_type_vnode)
// handle: a signal number; data: the number of signals since the last delivery.
#define DISPATCH_SOURCE_TYPE_SIGNAL (&dispatch_source_type_signal)

using dispatch_source_vnode_flags_t = unsigned long;
#define DISPATCH_VNODE_DELETE 0x1ul   // unlinked, also by a rename over it
#define DISPATCH_VNODE_WRITE 0x2ul    // written; for a folder, an entry added or removed
#define DISPATCH_VNODE_EXTEND 0x4ul   // grew
#define DISPATCH_VNODE_ATTRIB 0x8ul   // attributes changed
#define DISPATCH_VNODE_LINK 0x10ul    // link count changed
#define DISPATCH_VNODE_RENAME 0x20ul  // renamed
#define DISPATCH_VNODE_REVOKE 0x40ul  // its file system went away

// A new, suspended source on `queue` (the default global queue when null).
// Null for an unknown type, a bad handle or mask (a descriptor that is not
// open, a signal that cannot be caught). The caller owns one reference.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue);

// Null clears the handler. The _f forms are called with the source's context.
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler);

// Rule 6. Cancelling twice does nothing more.
void dispatch_source_cancel(dispatch_source_t source);
// Non-zero once the source was cancelled.
intptr_t dispatch_source_testcancel(dispatch_source_t source);

// Inside the event handler: the data of this delivery (see the types above).
uintptr_t dispatch_source_get_data(dispatch_source_t source);
// The handle given at creation.
uintptr_t dispatch_source_get_handle(dispatch_source_t source);

// Schedules a timer source: first at `start` (DISPATCH_TIME_NOW: at once;
// DISPATCH_TIME_FOREVER: never), then every `interval` nanoseconds (rule 7).
// Replaces the previous schedule and drops fires not yet delivered.
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval,
                               uint64_t leeway);
