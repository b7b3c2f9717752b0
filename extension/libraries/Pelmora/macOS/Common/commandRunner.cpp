#include "Common/commandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "Common/Logger.h"
#include "base/expected.h"

extern char** environ;

namespace Pelmora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBlock = 64 * 1024;

CommandError ErrorOf(int code) { return CommandError{code, ::strerror(code)}; }

void Close(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
}

void Pause(long nanoseconds) {
  const timespec pause{0, nanoseconds};
  ::nanosleep(&pause, nullptr);
}

struct Launched {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool haveAttr = false;
  bool haveActions = false;
  ~SpawnSetup() {
    if (haveActions) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (haveAttr) {
      posix_spawnattr_destroy(&attr);
    }
  }
};

quelt::expected<Launched, CommandError> Launch(const std::string& path,
                                               const std::vector<std::string>& arguments) {
  if (path.empty()) {
    return quelt::unexpected(ErrorOf(ENOENT));
  }
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return quelt::unexpected(ErrorOf(errno));
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return quelt::unexpected(ErrorOf(code));
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  int code = 0;
  pid_t pid = -1;
  {
    SpawnSetup setup;
    code = posix_spawnattr_init(&setup.attr);
    setup.haveAttr = code == 0;
    if (code == 0) {
      code = posix_spawn_file_actions_init(&setup.actions);
      setup.haveActions = code == 0;
    }
    if (code == 0) {
      // The module's threads may block signals or ignore SIGPIPE; the tool starts as from a
      // fresh shell, in a group of its own so that ending it ends what it started.
      sigset_t none;
      sigemptyset(&none);
      sigset_t all;
      sigfillset(&all);
      sigdelset(&all, SIGKILL);
      sigdelset(&all, SIGSTOP);
      const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
      if (posix_spawnattr_setflags(&setup.attr, flags) != 0 ||
          posix_spawnattr_setsigmask(&setup.attr, &none) != 0 ||
          posix_spawnattr_setsigdefault(&setup.attr, &all) != 0 ||
          posix_spawnattr_setpgroup(&setup.attr, 0) != 0 ||
          posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                           0) != 0 ||
          posix_spawn_file_actions_adddup2(&setup.actions, outPipe[1], STDOUT_FILENO) != 0 ||
          posix_spawn_file_actions_adddup2(&setup.actions, errPipe[1], STDERR_FILENO) != 0) {
        code = ENOMEM;
      }
    }
    if (code == 0) {
      code = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    }
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (code != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return quelt::unexpected(ErrorOf(code));
  }
  ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  return Launched{pid, outPipe[0], errPipe[0]};
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status);
  }
  return -1;
}

// One stream of a child: handed to its callback, or collected.
struct Stream {
  int fd = -1;
  const CommandRunner::StreamCallback* callback = nullptr;
  std::string collected;
};

struct Outcome {
  bool reaped = false;
  int status = 0;
  std::optional<CommandError> failure;
};

// Waits for the child: drains both streams to their end, then reaps it, all before the
// deadline; past it, or when a stream passes the output bound, the child's group is ended. The
// reaping happens under `reapLock` (when given), so that whoever holds it may signal the pid.
class ChildWait {
 public:
  ChildWait(pid_t pid, Clock::time_point deadline, std::mutex* reapLock, bool* reapedFlag)
      : m_pid(pid), m_deadline(deadline), m_reapLock(reapLock), m_reapedFlag(reapedFlag) {}

  Outcome run(Stream& out, Stream& err, std::chrono::milliseconds limit) {
    Outcome outcome;
    if (!drain(out, err)) {
      outcome.failure = m_failure ? *m_failure : timedOut(limit);
      end(outcome);
      return outcome;
    }
    if (!waitForExit(outcome)) {
      outcome.failure = timedOut(limit);
      end(outcome);
    }
    return outcome;
  }

 private:
  static CommandError timedOut(std::chrono::milliseconds limit) {
    return CommandError{ETIMEDOUT, "The command did not end within " +
                                       std::to_string(limit.count()) + " ms and was ended."};
  }

  bool tryReap(Outcome& outcome, int options) {
    std::unique_lock<std::mutex> lock;
    if (m_reapLock != nullptr) {
      lock = std::unique_lock(*m_reapLock);
    }
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(m_pid, &status, options);
    } while (done < 0 && errno == EINTR);
    if (done == m_pid || (done < 0 && errno == ECHILD)) {
      outcome.reaped = done == m_pid;
      outcome.status = status;
      if (m_reapedFlag != nullptr) {
        *m_reapedFlag = true;
      }
      if (done < 0) {
        outcome.failure = CommandError{ECHILD, "The command's exit status was taken elsewhere."};
      }
      return true;
    }
    return false;
  }

  bool drain(Stream& out, Stream& err) {
    Stream* streams[2] = {&out, &err};
    char block[kReadBlock];
    for (;;) {
      pollfd entries[2];
      Stream* polled[2];
      nfds_t count = 0;
      for (Stream* stream : streams) {
        if (stream->fd >= 0) {
          entries[count] = pollfd{stream->fd, POLLIN, 0};
          polled[count++] = stream;
        }
      }
      if (count == 0) {
        return true;
      }
      const int ready = ::poll(entries, count, RemainingMs(m_deadline));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        m_failure = ErrorOf(errno);
        return false;
      }
      if (ready == 0) {
        return false;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (entries[i].revents == 0) {
          continue;
        }
        Stream& stream = *polled[i];
        const ssize_t got = ::read(stream.fd, block, sizeof(block));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
          continue;
        }
        if (got <= 0) {
          Close(stream.fd);
          if (stream.callback != nullptr && *stream.callback) {
            (*stream.callback)(std::string_view());
          }
          continue;
        }
        const std::string_view chunk(block, static_cast<size_t>(got));
        if (stream.callback != nullptr && *stream.callback) {
          (*stream.callback)(chunk);
        } else if (stream.collected.size() + chunk.size() > CommandRunner::kMaxOutputBytes) {
          m_failure = CommandError{EFBIG, "The command wrote more than " +
                                              std::to_string(CommandRunner::kMaxOutputBytes) +
                                              " bytes to one stream and was ended."};
          return false;
        } else {
          stream.collected.append(chunk);
        }
      }
    }
  }

  // The child has closed its output, so it is about to end: look with a short, growing pause
  // rather than blocking without a bound.
  bool waitForExit(Outcome& outcome) {
    long pause = 200'000;
    for (;;) {
      if (tryReap(outcome, WNOHANG)) {
        return true;
      }
      if (Clock::now() >= m_deadline) {
        return false;
      }
      Pause(std::min<long>(pause, std::chrono::nanoseconds(m_deadline - Clock::now()).count()));
      pause = std::min<long>(pause * 2, 20'000'000);
    }
  }

  // Terminate, kill, reap. The leader is not reaped before the kill, so its group id cannot
  // have been given to another process.
  void end(Outcome& outcome) {
    ::kill(-m_pid, SIGTERM);
    const Clock::time_point grace = Clock::now() + CommandRunner::kTerminateGrace;
    siginfo_t info{};
    while (Clock::now() < grace) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid == m_pid) {
        break;
      }
      Pause(5'000'000);
    }
    ::kill(-m_pid, SIGKILL);
    tryReap(outcome, 0);
  }

  pid_t m_pid;
  Clock::time_point m_deadline;
  std::mutex* m_reapLock;
  bool* m_reapedFlag;
  std::optional<CommandError> m_failure;
};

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

CommandRunner::~CommandRunner() {
  // A prepared child still running keeps running; only the descriptors go.
  Close(m_outFd);
  Close(m_errFd);
}

std::string CommandRunner::name() const {
  if (m_path.empty()) {
    return "Unknown Command";
  }
  const size_t slash = m_path.find_last_of('/');
  return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

bool CommandRunner::exited() const {
  std::lock_guard lock(m_mutex);
  return m_state == State::finished && m_exitCode.has_value();
}

bool CommandRunner::run(const std::string& command,
                        const std::optional<std::vector<std::string>>& arguments) {
  auto launched = Launch(command, arguments.value_or(std::vector<std::string>{}));
  if (!launched) {
    m_error = launched.error();
    return false;
  }
  Stream out{launched->out, nullptr, {}};
  Stream err{launched->err, nullptr, {}};
  ChildWait wait(launched->pid, Clock::now() + m_timeLimit, nullptr, nullptr);
  const Outcome outcome = wait.run(out, err, m_timeLimit);
  Close(out.fd);
  Close(err.fd);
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
  if (m_state != State::prepared) {
    return false;
  }
  auto launched = Launch(m_path, m_arguments);
  if (!launched) {
    m_state = State::finished;
    m_error = launched.error();
    Logger::logError("Could not launch %s. Error: %s", name().c_str(),
                     launched.error().description.c_str());
    return false;
  }
  m_pid = launched->pid;
  m_outFd = launched->out;
  m_errFd = launched->err;
  m_deadline = Clock::now() + m_timeLimit;
  m_state = State::running;
  return true;
}

void CommandRunner::waitPrepared() {
  Stream out{m_outFd, &m_onStdOut, {}};
  Stream err{m_errFd, &m_onStdErr, {}};
  ChildWait wait(m_pid, m_deadline, &m_mutex, &m_reaped);
  const Outcome outcome = wait.run(out, err, m_timeLimit);
  Close(out.fd);
  Close(err.fd);
  m_outFd = -1;
  m_errFd = -1;
  if (!m_onStdOut) {
    m_stdOut = std::move(out.collected);
  }
  if (!m_onStdErr) {
    m_stdErr = std::move(err.collected);
  }
  ExitCallback onExit;
  {
    std::lock_guard lock(m_mutex);
    if (outcome.reaped) {
      m_exitCode = ExitCodeOf(outcome.status);
    }
    if (outcome.failure) {
      m_error = outcome.failure;
    }
    m_state = State::finished;
    // No stream callback runs after this point, and the exit callback runs once.
    m_onStdOut = nullptr;
    m_onStdErr = nullptr;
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
  const bool launched = runner->launchPrepared();
  request->launched = launched;
  // `request` lives on the caller's stack: not touched after this.
  dispatch_semaphore_signal(request->launchTried);
  if (launched) {
    runner->waitPrepared();
  }
}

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
    ::kill(-m_pid, SIGTERM);
  }
  m_finished.wait(lock, [&] { return m_waitDone; });
}

}  // namespace Pelmora
