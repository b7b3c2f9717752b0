// One child process started without a shell: its launch, its output, its time limit and its
// reaping. The daemon's and the native module's command runners are built on this; each adds
// its own results, names and logging.
//
// Contract:
//  1. Spawn starts `argv[0]` (a path: nothing is searched along PATH) with `argv` passed one by
//     one, unchanged, and the caller's environment and working folder. Standard input reads
//     /dev/null; standard output is a pipe back to the caller, and so is standard error when
//     `streams` says so (otherwise it is the caller's own). The child runs in a process group of
//     its own, with the default signal dispositions and an empty signal mask, whatever the
//     calling thread had. Only the child holds the pipes' write ends. A launch that fails
//     answers the errno that says why (ENOENT for an empty `argv` or path) and leaves nothing
//     behind.
//  2. Drain reads the captured streams until both have ended, handing each piece to its sink
//     on the calling thread; a sink's stream is told its end once, by an empty piece. It stops
//     early, with the child still running, when the deadline passes (TimedOut), when a sink
//     answers false (Refused) or when reading fails (Failed, with the errno).
//  3. WaitForExit reaps the child before the deadline; ended and unreaped, its status is kept.
//     The child has closed its output by then, so the wait looks with a short, growing pause
//     rather than blocking without a bound. Lost means its status was taken elsewhere (SIGCHLD
//     ignored).
//  4. End ends the child's whole group: with a grace, it asks it to terminate (SIGTERM) and
//     waits up to the grace for the leader to end; then it kills the group (SIGKILL) and reaps
//     the leader, blocking. The leader is not reaped before the kill, so its group id cannot
//     have been given to another process meanwhile.
//  5. A reaping lock, when given, is held for every reap, and `reaped` is set under it: whoever
//     holds the lock and finds `reaped` false may still signal the child's pid.
//  6. One ChildProcess is driven from one thread at a time. Destroying it closes the caller's
//     pipe ends and neither stops nor reaps the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace quelt {

enum class ChildStreams { Output, OutputAndError };

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes one piece of a stream, or its end (an empty piece); false ends the reading.
  using Sink = std::function<bool(std::string_view piece)>;

  enum class DrainEnd { Ended, TimedOut, Refused, Failed };
  struct Drained {
    DrainEnd end = DrainEnd::Ended;
    int error = 0;  // errno, for Failed
  };

  enum class Exit { Reaped, TimedOut, Lost };
  struct Ended {
    Exit how = Exit::Lost;
    int status = 0;  // the raw wait status, for Reaped
  };

  static expected<ChildProcess, int> Spawn(const std::vector<std::string>& argv,
                                           ChildStreams streams);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const { return m_pid; }
  void SetReapLock(std::mutex* lock, bool* reaped) {
    m_reapLock = lock;
    m_reapedFlag = reaped;
  }

  Drained Drain(Clock::time_point deadline, const Sink& output, const Sink& error);
  Ended WaitForExit(Clock::time_point deadline);
  Ended End(std::chrono::milliseconds grace);

 private:
  ChildProcess(pid_t pid, int output, int error) : m_pid(pid), m_output(output), m_error(error) {}
  void CloseStreams();
  // Reaps with `options`; true once the status is taken (here or elsewhere).
  bool TryReap(int options, Ended& ended);

  pid_t m_pid = -1;
  int m_output = -1;
  int m_error = -1;
  std::mutex* m_reapLock = nullptr;
  bool* m_reapedFlag = nullptr;
};

}  // namespace quelt
