#include "tlmUserSessionMonitor/commandRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

extern char** environ;

namespace telemetry {

namespace {

using Clock = std::chrono::steady_clock;

// Size of one read from the child's output.
constexpr size_t kReadBlock = 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int Get() const { return m_fd; }
  void Reset() {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

 private:
  int m_fd = -1;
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

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return 128;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  return static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
}

// Kills the child's whole process group and reaps the child.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

enum class WaitResult { Exited, TimedOut, Lost };

// Waits for the child to exit until the deadline and takes its status.
WaitResult WaitUntil(pid_t pid, Clock::time_point deadline, int* status) {
  // The child has closed its output, so it is about to end: look at its state with a short,
  // growing pause rather than blocking without a bound.
  long pauseNs = 1'000'000;
  for (;;) {
    const pid_t done = ::waitpid(pid, status, WNOHANG);
    if (done == pid) {
      return WaitResult::Exited;
    }
    if (done < 0 && errno != EINTR) {
      // Reaped elsewhere (SIGCHLD ignored): the exit status is gone.
      return WaitResult::Lost;
    }
    const auto left = std::chrono::nanoseconds(deadline - Clock::now()).count();
    if (left <= 0) {
      return WaitResult::TimedOut;
    }
    const timespec pause{0, std::min<long>(pauseNs, left)};
    ::nanosleep(&pause, nullptr);
    pauseNs = std::min<long>(pauseNs * 2, 20'000'000);
  }
}

// Takes one piece of the output; false ends the program as a failure (Unexpected).
using OutputSink = std::function<bool(std::string_view)>;

quelt::expected<CommandResult, TlmStatus> RunWith(const std::vector<quelt::PlatformString>& command,
                                                  std::chrono::milliseconds timeout,
                                                  const OutputSink& sink) {
  if (command.empty() || command.front().empty()) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  const Clock::time_point deadline = Clock::now() + timeout;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& argument : command) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnSetup setup;
    if (posix_spawnattr_init(&setup.attr) != 0) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    setup.haveAttr = true;
    if (posix_spawn_file_actions_init(&setup.actions) != 0) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    setup.haveActions = true;

    // The daemon's threads may block signals (signal sources) or ignore SIGPIPE; the tool
    // must start as from a fresh shell.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    if (posix_spawnattr_setflags(&setup.attr, flags) != 0 ||
        posix_spawnattr_setsigmask(&setup.attr, &none) != 0 ||
        posix_spawnattr_setsigdefault(&setup.attr, &all) != 0 ||
        posix_spawnattr_setpgroup(&setup.attr, 0) != 0) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    if (posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                         0) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.Get(), STDOUT_FILENO) != 0) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    if (posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ) != 0) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
  }
  // Only the child may hold the write end now, so the read end sees the end of the output.
  writeEnd.Reset();

  CommandResult result;
  char block[kReadBlock];
  for (;;) {
    pollfd entry{readEnd.Get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      KillAndReap(pid);
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    if (ready == 0) {
      KillAndReap(pid);
      return quelt::unexpected(TlmStatus::Timeout);
    }
    const ssize_t got = ::read(readEnd.Get(), block, sizeof(block));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      KillAndReap(pid);
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    if (got == 0) {
      break;
    }
    if (!sink(std::string_view(block, static_cast<size_t>(got)))) {
      KillAndReap(pid);
      return quelt::unexpected(TlmStatus::Unexpected);
    }
  }
  readEnd.Reset();

  int status = 0;
  switch (WaitUntil(pid, deadline, &status)) {
    case WaitResult::Exited:
      break;
    case WaitResult::TimedOut:
      KillAndReap(pid);
      return quelt::unexpected(TlmStatus::Timeout);
    case WaitResult::Lost:
      return quelt::unexpected(TlmStatus::Unexpected);
  }
  result.exitCode = ExitCodeOf(status);
  return result;
}

}  // namespace

quelt::expected<CommandResult, TlmStatus> CommandRunner::Run(
    const std::vector<quelt::PlatformString>& command, std::chrono::milliseconds timeout) {
  quelt::PlatformString output;
  auto result = RunWith(command, timeout, [&output](std::string_view piece) {
    if (output.size() + piece.size() > kMaxOutputBytes) {
      return false;
    }
    try {
      output.append(piece.data(), piece.size());
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  });
  if (result) {
    result->output = std::move(output);
  }
  return result;
}

quelt::expected<CommandResult, TlmStatus> CommandRunner::Stream(
    const std::vector<quelt::PlatformString>& command, std::chrono::milliseconds timeout,
    const std::function<void(std::string_view)>& sink) {
  return RunWith(command, timeout, [&sink](std::string_view piece) {
    sink(piece);
    return true;
  });
}

}  // namespace telemetry
