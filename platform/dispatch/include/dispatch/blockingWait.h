// The hook through which another platform stand-in tells the worker pool that it waits on
// the calling thread.
//
// The pool counts a worker busy with a job as awake, and leaves a job queued meanwhile to it;
// it only sees the waits of dispatch itself (a dispatch_sync, a semaphore, a group). Code
// that parks a worker in a wait of its own for long (a run loop run on a global queue waiting
// for its sources) says so around the wait, so that the worker stops counting as awake while
// it waits and the jobs queued meanwhile get another at once instead of after a stall.
//
// Contract:
//  1. dispatch_blocking_wait_begin() before the wait, dispatch_blocking_wait_end() after it,
//     on the same thread, in pairs, never nested, and with no dispatch wait between them.
//  2. On a thread that is not a worker of the pool both do nothing.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void dispatch_blocking_wait_begin(void);
void dispatch_blocking_wait_end(void);

#ifdef __cplusplus
}
#endif
