// Run loops: one per thread, waiting on epoll for the sources and timers added to it and calling
// them out on that thread.
//
// Contract:
//  1. CFRunLoopGetCurrent gives the calling thread's run loop, made on first use and freed when
//     the thread ends (unless retained beyond it). CFRunLoopGetMain gives the process's main
//     thread's run loop from any thread; it lives for the whole process.
//  2. A run loop runs only on its own thread (CFRunLoopRun and CFRunLoopRunInMode run the calling
//     thread's loop). Runs may nest, from inside a callout.
//  3. Every other function may be called from any thread: adding and removing sources and timers,
//     signalling sources, CFRunLoopStop and CFRunLoopWakeUp. A change made from another thread
//     wakes the loop so that it takes effect at once.
//  4. Callouts (timer callbacks, source perform functions, descriptor callbacks, the main queue)
//     run on the loop's thread, one at a time, without any lock of the run loop held: they may
//     call any function here, including the ones that change or stop the loop they run on.
//  5. Modes: kCFRunLoopDefaultMode is the one common mode; adding to kCFRunLoopCommonModes adds to
//     it. A loop run in a mode sees only that mode's sources and timers.
//  6. The main run loop, run in a common mode, runs the blocks of the dispatch main queue, on the
//     main thread and in order (not from inside one of them: a block that runs a nested loop sees
//     the blocks queued after it only once it has returned). A run ends with
//     kCFRunLoopRunFinished when its mode has neither sources nor timers; the main run loop in
//     its default mode never ends that way, since it always serves the main queue.
//  7. CFRunLoopStop ends the innermost run of the loop that is in progress; a loop that does not
//     run is not affected, and a stop does not outlive the run it arrived in. (A thread of a pool
//     runs many tasks: a stop meant for one task's loop must not end the next one's.) To end a
//     run that may not have begun yet, remove its sources first, as the platform's users do: the
//     run then finds nothing to run and returns kCFRunLoopRunFinished.
//  8. Timers count in the uptime clock: a fire date is turned into a delay from now when it is set,
//     so changing the wall clock does not move a timer. A timer that is late fires once and its
//     next fire date skips the intervals that were missed. A non-repeating timer is invalidated
//     after it has fired. A timer belongs to at most one run loop.
//  9. Invalidating a source or timer removes it from every loop; a callout already running
//     finishes, no new one starts. The context's release function runs when the object is freed.
// 10. Version 0 sources: CFRunLoopSourceSignal marks the source; the caller then wakes the loop
//     (CFRunLoopWakeUp), as on the platform. schedule and cancel are called, on the thread that
//     adds or removes the source, once per mode it enters or leaves; cancel must not retain the
//     run loop. Only version 0 contexts are accepted (descriptor sources come from
//     CFFileDescriptorCreateRunLoopSource).
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDate.h>

CF_EXTERN_C_BEGIN

typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef struct __CFRunLoopTimer* CFRunLoopTimerRef;
typedef CFStringRef CFRunLoopMode;

CF_EXPORT const CFRunLoopMode kCFRunLoopDefaultMode;
CF_EXPORT const CFRunLoopMode kCFRunLoopCommonModes;

typedef SInt32 CFRunLoopRunResult;
enum {
  kCFRunLoopRunFinished = 1,
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4,
};

CF_EXPORT CFTypeID CFRunLoopGetTypeID(void);
CF_EXPORT CFRunLoopRef CFRunLoopGetCurrent(void);
CF_EXPORT CFRunLoopRef CFRunLoopGetMain(void);

// Runs the current thread's loop in the default mode until it is stopped or has nothing to run.
CF_EXPORT void CFRunLoopRun(void);
// Runs for at most seconds (0: one pass over what is ready); with returnAfterSourceHandled it
// returns after the first source callout (timers do not count).
CF_EXPORT CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                                Boolean returnAfterSourceHandled);
CF_EXPORT void CFRunLoopStop(CFRunLoopRef loop);
CF_EXPORT void CFRunLoopWakeUp(CFRunLoopRef loop);

CF_EXPORT void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
CF_EXPORT void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source,
                                     CFRunLoopMode mode);
CF_EXPORT Boolean CFRunLoopContainsSource(CFRunLoopRef loop, CFRunLoopSourceRef source,
                                          CFRunLoopMode mode);
CF_EXPORT void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode);
CF_EXPORT void CFRunLoopRemoveTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode);
CF_EXPORT Boolean CFRunLoopContainsTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer,
                                         CFRunLoopMode mode);

typedef struct {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
  Boolean (*equal)(const void* info1, const void* info2);
  CFHashCode (*hash)(const void* info);
  void (*schedule)(void* info, CFRunLoopRef loop, CFRunLoopMode mode);
  void (*cancel)(void* info, CFRunLoopRef loop, CFRunLoopMode mode);
  void (*perform)(void* info);
} CFRunLoopSourceContext;

CF_EXPORT CFTypeID CFRunLoopSourceGetTypeID(void);
// Sources of lower order are performed first. NULL for a context of another version.
CF_EXPORT CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order,
                                                   CFRunLoopSourceContext* context);
CF_EXPORT void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
CF_EXPORT void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
CF_EXPORT Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);

typedef struct {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
} CFRunLoopTimerContext;

typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);

CF_EXPORT CFTypeID CFRunLoopTimerGetTypeID(void);
// Fires first at fireDate, then every interval seconds; an interval of 0 or less fires once.
// context may be NULL. flags must be 0.
CF_EXPORT CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                                 CFTimeInterval interval, CFOptionFlags flags,
                                                 CFIndex order, CFRunLoopTimerCallBack callout,
                                                 CFRunLoopTimerContext* context);
CF_EXPORT void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
CF_EXPORT Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);
CF_EXPORT CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer);
CF_EXPORT CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer);
CF_EXPORT void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);

CF_EXTERN_C_END
