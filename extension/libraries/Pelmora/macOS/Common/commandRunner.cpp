/*
 * Runs child processes under a time limit and an output bound, either at once from a given path or
 * as a prepared command. A prepared command moves from prepared to running to finished:
 * launchPrepared spawns the child and sets the deadline, then waitPrepared drains, reaps and
 * publishes the result. run() does both steps on the calling thread, and runIn() does them on a
 * dispatch queue and returns after the first. m_mutex guards the state, the child and the reaped
 * flag, which is what lets stop() signal from another thread.
 */
#include "Common/commandRunner.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "Common/Logger.h"
#include "base/expected.h"

namespace Pelmora {

namespace {

using Clock = std::chrono::steady_clock;
using quelt::ChildProcess;

CommandError ErrorOf(int code) { return CommandError{code, ::strerror(code)}; }

// Exit codes and signals share one number range: a child that returns 3 gives 3, and one killed by
// SIGTERM gives 15, just as if it had returned 15.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status);
  }
  return -1;
}

// One stream of a child: handed to its callback, or collected up to the output bound.
struct Stream {
  const CommandRunner::StreamCallback* callback = nullptr;
  std::string collected;
  std::optional<CommandError>* failure = nullptr;

  // Returning false tells the drain to stop. The bound applies to collected text only, counts each
  // stream separately and is checked before appending, so a stream of exactly kMaxOutputBytes
  // passes; chunks for a callback are not counted.
  bool take(std::string_view chunk) {
    if (callback != nullptr && *callback) {
      (*callback)(chunk);
      return true;
    }
    if (collected.size() + chunk.size() > CommandRunner::kMaxOutputBytes) {
      *failure = CommandError{EFBIG, "The command wrote more than " +
                                         std::to_string(CommandRunner::kMaxOutputBytes) +
                                         " bytes to one stream and was ended."};
      return false;
    }
    collected.append(chunk);
    return true;
  }
};

// `status` has a meaning only when `reaped` is set. Both `reaped` and `failure` can be set, as for
// a child that was ended at its deadline and then reaped.
struct Outcome {
  bool reaped = false;
  int status = 0;
  std::optional<CommandError> failure;
};

CommandError TimedOut(std::chrono::milliseconds limit) {
  return CommandError{ETIMEDOUT, "The command did not end within " +
                                     std::to_string(limit.count()) + " ms and was ended."};
}

Outcome Take(const ChildProcess::Ended& ended) {
  Outcome outcome;
  outcome.reaped = ended.how == ChildProcess::Exit::Reaped;
  outcome.status = ended.status;
  if (ended.how == ChildProcess::Exit::Lost) {
    outcome.failure = CommandError{ECHILD, "The command's exit status was taken elsewhere."};
  }
  return outcome;
}

// Waits for the child: drains both streams to their end, then reaps it, all before the
// deadline; past it, or when a stream passes the output bound, the child's group is ended
// (asked to terminate, killed after the grace).
Outcome WaitFor(ChildProcess& child, Clock::time_point deadline, Stream& out, Stream& err,
                std::chrono::milliseconds limit) {
  std::optional<CommandError> failure;
  // Both streams report into this local variable, so neither may take a chunk after WaitFor has
  // returned.
  out.failure = &failure;
  err.failure = &failure;
  const auto drained =
      child.Drain(deadline, [&out](std::string_view chunk) { return out.take(chunk); },
                  [&err](std::string_view chunk) { return err.take(chunk); });
  if (drained.end == ChildProcess::DrainEnd::Ended) {
    // Both streams can close while the child still runs, so the exit gets its own wait up to the
    // same deadline. If that runs out, control falls through to End below.
    const ChildProcess::Ended ended = child.WaitForExit(deadline);
    if (ended.how != ChildProcess::Exit::TimedOut) {
      return Take(ended);
    }
  } else if (drained.end == ChildProcess::DrainEnd::Failed) {
    failure = ErrorOf(drained.error);
  }
  Outcome outcome = Take(child.End(CommandRunner::kTerminateGrace));
  // A lost exit status keeps its own error. Otherwise the drain error or the output bound is
  // reported if there was one, and what remains is a timeout.
  if (!outcome.failure) {
    outcome.failure = failure ? *failure : TimedOut(limit);
  }
  return outcome;
}

quelt::expected<ChildProcess, int> Launch(const std::string& path,
                                          const std::vector<std::string>& arguments) {
  // The path also becomes the first argument, as programs expect: "/bin/ls" with "-l" gives
  // {"/bin/ls", "-l"}.
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return ChildProcess::Spawn(argv, quelt::ChildStreams::OutputAndError);
}

}  // namespace

CommandRunner::CommandRunner() = default;

CommandRunner::CommandRunner(std::string executablePath, std::vector<std::string> arguments)
    : m_path(std::move(executablePath)), m_arguments(std::move(arguments)) {}

CommandRunner::CommandRunner(std::string executablePath, std::vector<std::string> arguments,
                             StreamCallback standardOutput, StreamCallback standardError,
                             ExitCallback onExit)
    : m_path(std::move(executablePath)),
      m_arguments(std::move(arguments)),
      m_onStdOut(std::move(standardOutput)),
      m_onStdErr(std::move(standardError)),
      m_onExit(std::move(onExit)) {}

// A prepared child still running keeps running; only the descriptors go.
CommandRunner::~CommandRunner() = default;

std::string CommandRunner::name() const {
  if (m_path.empty()) {
    return "Unknown Command";
  }
  const size_t slash = m_path.find_last_of('/');
  return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

// A launch that failed is finished too, but has no exit code, so it does not count as exited.
bool CommandRunner::exited() const {
  std::lock_guard lock(m_mutex);
  return m_state == State::finished && m_exitCode.has_value();
}

// This form leaves m_state and m_child alone, so stop() and exited() know nothing of its child.
// The output and exit code are stored only on success.
bool CommandRunner::run(const std::string& command,
                        const std::optional<std::vector<std::string>>& arguments) {
  auto launched = Launch(command, arguments.value_or(std::vector<std::string>{}));
  if (!launched) {
    m_error = ErrorOf(launched.error());
    return false;
  }
  Stream out;
  Stream err;
  const Outcome outcome = WaitFor(*launched, Clock::now() + m_timeLimit, out, err, m_timeLimit);
  if (outcome.failure) {
    m_error = outcome.failure;
    return false;
  }
  m_exitCode = ExitCodeOf(outcome.status);
  m_stdOut = std::move(out.collected);
  m_stdErr = std::move(err.collected);
  return true;
}

bool CommandRunner::launchPrepared() {
  std::lock_guard lock(m_mutex);
  // Only the first call gets past this check, so a runner launches its prepared command at most
  // once.
  if (m_state != State::prepared) {
    return false;
  }
  auto launched = Launch(m_path, m_arguments);
  if (!launched) {
    m_state = State::finished;
    m_error = ErrorOf(launched.error());
    // name() takes no lock, so it can be called here while m_mutex is held.
    Logger::logError("Could not launch %s. Error: %s", name().c_str(),
                     m_error->description.c_str());
    return false;
  }
  m_child.emplace(std::move(*launched));
  // Reaping frees the pid for reuse. Tying it to m_mutex and m_reaped lets stop() check the flag
  // and signal without the pid changing hands in between.
  m_child->SetReapLock(&m_mutex, &m_reaped);
  m_deadline = Clock::now() + m_timeLimit;
  m_state = State::running;
  return true;
}

void CommandRunner::waitPrepared() {
  Stream out{&m_onStdOut, {}};
  Stream err{&m_onStdErr, {}};
  // Runs without m_mutex held: the reap takes that lock, and stop() needs it to send its signal
  // while this waits.
  const Outcome outcome = WaitFor(*m_child, m_deadline, out, err, m_timeLimit);
  if (!m_onStdOut) {
    m_stdOut = std::move(out.collected);
  }
  if (!m_onStdErr) {
    m_stdErr = std::move(err.collected);
  }
  ExitCallback onExit;
  {
    std::lock_guard lock(m_mutex);
    // A child that was ended early may still have been reaped, so the exit code and the error can
    // both be stored.
    if (outcome.reaped) {
      m_exitCode = ExitCodeOf(outcome.status);
    }
    if (outcome.failure) {
      m_error = outcome.failure;
    }
    m_state = State::finished;
    m_child.reset();
    // No stream callback runs after this point, and the exit callback runs once.
    m_onStdOut = nullptr;
    m_onStdErr = nullptr;
    // The callback is moved out so that it runs after the lock is released; it may then call
    // exited(), which takes the same lock.
    onExit = std::move(m_onExit);
    m_onExit = nullptr;
    m_waitDone = true;
    m_finished.notify_all();
  }
  // The caller keeps the runner alive until its exit callback has run, no longer: nothing of
  // the runner is touched after the call.
  if (onExit) {
    onExit(*this);
  }
}

bool CommandRunner::run() {
  if (!launchPrepared()) {
    return false;
  }
  waitPrepared();
  std::lock_guard lock(m_mutex);
  // A nonzero exit code is not an error here: the result is false only when the launch or the wait
  // failed.
  return !m_error.has_value();
}

namespace {

struct QueuedLaunch {
  CommandRunner* runner;
  dispatch_semaphore_t launchTried;
  bool launched = false;
};

}  // namespace

void CommandRunner::waitOnQueue(void* context) {
  auto* request = static_cast<QueuedLaunch*>(context);
  CommandRunner* runner = request->runner;
  // Kept in a local because it is needed again after the signal, when `request` may already be
  // gone.
  const bool launched = runner->launchPrepared();
  request->launched = launched;
  // `request` lives on the caller's stack: not touched after this.
  dispatch_semaphore_signal(request->launchTried);
  if (launched) {
    runner->waitPrepared();
  }
}

// Returns as soon as the launch has been tried, while the queue's thread stays busy until the
// child has ended. It must not be called from work on the same serial queue, where the new block
// could never start and the wait would last forever.
bool CommandRunner::runIn(dispatch_queue_t queue) {
  QueuedLaunch request{this, dispatch_semaphore_create(0)};
  dispatch_async_f(queue, &request, waitOnQueue);
  dispatch_semaphore_wait(request.launchTried, DISPATCH_TIME_FOREVER);
  dispatch_release(request.launchTried);
  return request.launched;
}

void CommandRunner::stop() {
  std::unique_lock lock(m_mutex);
  if (m_state != State::running) {
    return;
  }
  // The wait step reaps under this lock: until then the pid is still the child's.
  if (!m_reaped) {
    ::kill(-m_child->Pid(), SIGTERM);
  }
  // Waiting releases the lock so that waitPrepared can finish. A stream callback must not call
  // stop(), because it runs on the very thread that sets m_waitDone. The exit callback may still
  // be running when this returns, as the flag is set before it is called.
  m_finished.wait(lock, [&] { return m_waitDone; });
}

}  // namespace Pelmora
