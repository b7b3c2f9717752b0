// Test-only view into the dispatch stand-in's worker threads. Not part of the
// dispatch interface; production code never includes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Worker threads of the global queues alive now (busy, blocked or idle).
size_t dispatch_control_worker_count(void);

// Workers counted busy now: running a job or looking for one (and the poller while it
// handles what it was woken for); neither idle nor inside a wait the pool was told of.
size_t dispatch_control_busy_worker_count(void);

// How long a worker stays idle before it leaves (default 5 s). Applies to
// workers that go idle after the call.
void dispatch_control_set_worker_idle_timeout(uint64_t nanoseconds);
