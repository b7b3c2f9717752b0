/*
 * Starts a program with posix_spawn, brings its output back through pipes and collects its exit
 * status. Spawn hands the pipes' read ends and the pid to a ChildProcess; the usual order is then
 * Drain followed by WaitForExit, or End when the child has to be stopped. Both of these take the
 * status through TryReap, which also serves the optional reaping lock. A descriptor of -1 means
 * closed, absent or handed on, and each owner relies on that to close a descriptor just once.
 */
#include "base/childProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace quelt {

namespace {

using Clock = ChildProcess::Clock;

constexpr size_t kReadBlock = 64 * 1024;

// Resetting to -1 makes a second call do nothing; closing the old number again could hit a
// descriptor opened since.
void Close(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Rounds up, so 0.3 ms left gives 1 and poll does not report a time-out early. A passed deadline
// gives 0, with which poll still looks once. The cap keeps the value within an int.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
}

// The length must stay below one second, as the seconds are fixed at 0. A signal may cut the pause
// short, which is harmless to callers that loop and look again.
void Pause(long nanoseconds) {
  const timespec pause{0, nanoseconds};
  ::nanosleep(&pause, nullptr);
}

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // Each flag is set only after its init succeeded, since destroying an uninitialised object is
  // undefined.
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

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    Close(read);
    Close(write);
  }
  bool Open() {
    int fds[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile. The dup2
    // actions in Spawn make copies without that flag for the child.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    read = fds[0];
    write = fds[1];
    return true;
  }
};

}  // namespace

expected<ChildProcess, int> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                                ChildStreams streams) {
  if (argv.empty() || argv.front().empty()) {
    return unexpected(ENOENT);
  }
  const bool withError = streams == ChildStreams::OutputAndError;
  Pipe out;
  Pipe err;
  if (!out.Open() || (withError && !err.Open())) {
    return unexpected(errno);
  }
  // The pointers borrow the text of argv, which outlives the launch, and the list ends with the
  // null that exec requires.
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv) {
    pointers.push_back(const_cast<char*>(argument.c_str()));
  }
  pointers.push_back(nullptr);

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
      // The caller's threads may block signals (signal sources) or ignore SIGPIPE; the tool
      // starts as from a fresh shell, in a group of its own so that ending it ends what it
      // started.
      sigset_t none;
      sigemptyset(&none);
      sigset_t all;
      sigfillset(&all);
      // The disposition of these two signals cannot be changed, so they are kept out of the set to
      // be reset.
      sigdelset(&all, SIGKILL);
      sigdelset(&all, SIGSTOP);
      // The group 0 set below means that the child's group id equals its own pid, which End relies
      // on when it signals -m_pid.
      const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
      if (posix_spawnattr_setflags(&setup.attr, flags) != 0 ||
          posix_spawnattr_setsigmask(&setup.attr, &none) != 0 ||
          posix_spawnattr_setsigdefault(&setup.attr, &all) != 0 ||
          posix_spawnattr_setpgroup(&setup.attr, 0) != 0 ||
          posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                           0) != 0 ||
          posix_spawn_file_actions_adddup2(&setup.actions, out.write, STDOUT_FILENO) != 0 ||
          (withError &&
           posix_spawn_file_actions_adddup2(&setup.actions, err.write, STDERR_FILENO) != 0)) {
        code = ENOMEM;
      }
    }
    if (code == 0) {
      // posix_spawn returns its error number directly, so errno is not consulted here.
      code = posix_spawn(&pid, pointers[0], &setup.actions, &setup.attr, pointers.data(),
                         environ);
    }
  }
  // Only the child may hold the write ends now, so the read ends see the end of the output.
  Close(out.write);
  Close(err.write);
  if (code != 0) {
    return unexpected(code);
  }
  ::fcntl(out.read, F_SETFL, O_NONBLOCK);
  if (err.read >= 0) {
    ::fcntl(err.read, F_SETFL, O_NONBLOCK);
  }
  // Leaving -1 behind keeps the Pipe destructors from closing the ends that the child object now
  // owns.
  ChildProcess child(pid, std::exchange(out.read, -1), std::exchange(err.read, -1));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_output(std::exchange(other.m_output, -1)),
      m_error(std::exchange(other.m_error, -1)),
      m_reapLock(std::exchange(other.m_reapLock, nullptr)),
      m_reapedFlag(std::exchange(other.m_reapedFlag, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The old child's pipe ends are closed, but that child is neither stopped nor reaped.
    CloseStreams();
    m_pid = std::exchange(other.m_pid, -1);
    m_output = std::exchange(other.m_output, -1);
    m_error = std::exchange(other.m_error, -1);
    m_reapLock = std::exchange(other.m_reapLock, nullptr);
    m_reapedFlag = std::exchange(other.m_reapedFlag, nullptr);
  }
  return *this;
}

ChildProcess::~ChildProcess() { CloseStreams(); }

void ChildProcess::CloseStreams() {
  Close(m_output);
  Close(m_error);
}

ChildProcess::Drained ChildProcess::Drain(Clock::time_point deadline, const Sink& output,
                                          const Sink& error) {
  struct Stream {
    int* fd;
    const Sink* sink;
  };
  // The entries point at the members, so closing a stream below is remembered and a later Drain
  // goes on with what is still open. A stream that was not captured is -1 and is skipped, so its
  // sink is never called and may be empty.
  Stream streams[2] = {{&m_output, &output}, {&m_error, &error}};
  char block[kReadBlock];
  for (;;) {
    pollfd entries[2];
    Stream* polled[2];
    nfds_t count = 0;
    for (Stream& stream : streams) {
      if (*stream.fd >= 0) {
        entries[count] = pollfd{*stream.fd, POLLIN, 0};
        polled[count++] = &stream;
      }
    }
    if (count == 0) {
      return {};
    }
    const int ready = ::poll(entries, count, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return {DrainEnd::Failed, errno};
    }
    if (ready == 0) {
      return {DrainEnd::TimedOut, 0};
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe can report POLLHUP alone, and
      // the read then tells the end.
      if (entries[i].revents == 0) {
        continue;
      }
      Stream& stream = *polled[i];
      const ssize_t got = ::read(*stream.fd, block, sizeof(block));
      // The read ends are non-blocking, so a wake-up without data gives EAGAIN and goes back to
      // poll, which keeps the deadline.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (got < 0) {
        return {DrainEnd::Failed, errno};
      }
      // The end comes only once every holder of the write end has closed it, so a background
      // process that inherited it can keep the loop going until the deadline. Closing before the
      // sink is told means that a refusal here cannot lead to a second end.
      if (got == 0) {
        Close(*stream.fd);
        if (!(*stream.sink)(std::string_view())) {
          return {DrainEnd::Refused, 0};
        }
        continue;
      }
      if (!(*stream.sink)(std::string_view(block, static_cast<size_t>(got)))) {
        return {DrainEnd::Refused, 0};
      }
    }
  }
}

bool ChildProcess::TryReap(int options, Ended& ended) {
  std::unique_lock<std::mutex> lock;
  // The lock is held across waitpid and the setting of the flag, so a holder never sees a pid
  // already released but still marked as unreaped. With options 0 it stays held while waitpid
  // blocks.
  if (m_reapLock != nullptr) {
    lock = std::unique_lock(*m_reapLock);
  }
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(m_pid, &status, options);
  } while (done < 0 && errno == EINTR);
  // ECHILD means there is no status left to take. The flag is set then too, because the pid may no
  // longer be this child's.
  if (done == m_pid || (done < 0 && errno == ECHILD)) {
    ended.how = done == m_pid ? Exit::Reaped : Exit::Lost;
    ended.status = status;
    if (m_reapedFlag != nullptr) {
      *m_reapedFlag = true;
    }
    return true;
  }
  return false;
}

ChildProcess::Ended ChildProcess::WaitForExit(Clock::time_point deadline) {
  Ended ended;
  long pause = 200'000;
  for (;;) {
    // Looked at before the deadline, so even a deadline already passed gets one try. The pauses
    // run 0.2, 0.4, 0.8 ms and so on up to 20 ms, each cut to the time left.
    if (TryReap(WNOHANG, ended)) {
      return ended;
    }
    if (Clock::now() >= deadline) {
      return Ended{Exit::TimedOut, 0};
    }
    Pause(std::min<long>(pause, std::chrono::nanoseconds(deadline - Clock::now()).count()));
    pause = std::min<long>(pause * 2, 20'000'000);
  }
}

// Call this only while the child is unreaped; once its status is taken, the group id may belong to
// others.
ChildProcess::Ended ChildProcess::End(std::chrono::milliseconds grace) {
  if (grace.count() > 0) {
    ::kill(-m_pid, SIGTERM);
    const Clock::time_point until = Clock::now() + grace;
    siginfo_t info{};
    while (Clock::now() < until) {
      // Cleared for each look, because with WNOHANG a zero return also covers "still running", and
      // only si_pid tells the two apart.
      info.si_pid = 0;
      // WNOWAIT leaves the ended leader as a zombie, which keeps its pid and group id reserved
      // until the kill below.
      if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid == m_pid) {
        break;
      }
      Pause(5'000'000);
    }
  }
  ::kill(-m_pid, SIGKILL);
  // The kill above is sent even when the leader ended within the grace, since other members of its
  // group may still run.
  Ended ended;
  TryReap(0, ended);
  return ended;
}

}  // namespace quelt
