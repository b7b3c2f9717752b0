// The hook through which the main thread's loop runs the main queue.
//
// Whatever runs the main thread's loop (the run loop, or dispatch_main) adds
// the wakeup descriptor to its wait set and, each time it becomes readable,
// calls dispatch_main_queue_drain on its own thread.
//
// Contract:
//  1. dispatch_main_queue_wakeup_fd() returns the same descriptor for the life
//     of the process (created on first use; the caller must not close it). It
//     becomes readable when the main queue holds blocks, and stays readable
//     until they are drained.
//  2. dispatch_main_queue_drain() runs, on the calling thread and in order, the
//     blocks that were queued when it was called, and re-arms the descriptor:
//     blocks queued meanwhile (also by the blocks it runs) make it readable
//     again and wait for the next call. It never waits.
//  3. A drain called from inside a main-queue block (a nested loop) returns at
//     once: the main queue is serial.
#pragma once

int dispatch_main_queue_wakeup_fd(void);
void dispatch_main_queue_drain(void);
