// Restarting a launchd job without waiting for it.
//
// StartDetachedRestart returns at once. Behind it a child in a session of its own (so that
// neither the terminal nor the end of the tool reaches it), with standard input, output and
// error on /dev/null and no other descriptor of the tool, runs
//     <launchctl> unload <job>
// waits for it to end, waits one more second, and runs
//     <launchctl> load <job>
// Both are started by argument vectors; no shell is involved. The child is not the tool's: it is
// left to the system when it ends, and the tool never waits for it. Restarts started close
// together are not ordered against each other.
//
// Uses fork: call it from a single-threaded process, or from one whose other threads hold no
// lock the children need (they run only async-signal-safe calls).
#pragma once

#include <string>

namespace tollvik {

void StartDetachedRestart(const std::string& launchctl, const std::string& job);

}  // namespace tollvik
