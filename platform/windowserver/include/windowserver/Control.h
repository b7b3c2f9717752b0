// Control interface of the window-server stand-in, for tests and whole-program scenarios only;
// never part of the platform API.
//
// Nothing is an application until it is set so here, so on a real machine the stand-in sees
// no application and none that hangs. The state is process-wide; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform::windowserver::control {

// `pid` is an application (it gets a serial number when it was none), responsive or not.
// Setting an application again changes only whether it responds.
void SetApplication(pid_t pid, bool unresponsive = false);
// `pid` is no application any more (its serial number is forgotten); whether it was one.
bool RemoveApplication(pid_t pid);
// The private calls exist (true, the default) or are absent (their lookups give null).
void SetPrivateCallsPresent(bool present);
// How many processes are applications now.
size_t ApplicationCount();
// No application, the private calls present.
void Reset();

}  // namespace platform::windowserver::control
