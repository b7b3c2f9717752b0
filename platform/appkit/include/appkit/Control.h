// Control interface of the AppKit stand-in, for tests and whole-program scenarios only; never
// part of the platform API. It stands for the window server: what it is told happens is posted
// on the shared workspace's notification center, on the calling thread.
//
// Thread safety: any thread; the state is process-wide. Changes are posted one after the other,
// so an observer must not make a change from its handler.
#pragma once

#include <sys/types.h>

#include <optional>

namespace platform::appkit::control {

// The application of `pid` becomes the active one: the one active before (if another) is
// posted as deactivated, then `pid` as activated.
void ActivateApplication(pid_t pid);
// The active application stops being active (posted as deactivated); nothing is active then.
void DeactivateApplication();
// The application active now, if any.
std::optional<pid_t> ActiveApplication();
// The machine is about to sleep / has woken.
void WillSleep();
void DidWake();
// Nothing is active; observers are not touched.
void Reset();
// The shared application's next run finishes launching again, as the first run of a new
// process would (for tests that run several applications in one process).
void ForgetLaunch();

}  // namespace platform::appkit::control
