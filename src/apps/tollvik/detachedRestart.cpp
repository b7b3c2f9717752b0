#include "detachedRestart.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace tollvik {

namespace {

// Everything below runs in the children of fork: async-signal-safe calls only.

void WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void RunAndWait(char* const argv[]) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  if (pid > 0) {
    WaitFor(pid);
  }
}

void PauseOneSecond() {
  timespec left{1, 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void RunRestart(char* const unload[], char* const load[]) {
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  // Nothing of the tool stays open in the child that outlives it: no settings lock, no pipe a
  // caller waits on.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  // The tool ignores SIGXFSZ; the tools it starts get the usual disposition.
  ::signal(SIGXFSZ, SIG_DFL);
  RunAndWait(unload);
  PauseOneSecond();
  RunAndWait(load);
  ::_exit(0);
}

}  // namespace

void StartDetachedRestart(const std::string& launchctl, const std::string& job) {
  // The argument vectors are made before fork: the children only use them.
  std::string unloadWord = "unload";
  std::string loadWord = "load";
  std::string tool = launchctl;
  std::string plist = job;
  char* const unload[] = {tool.data(), unloadWord.data(), plist.data(), nullptr};
  char* const load[] = {tool.data(), loadWord.data(), plist.data(), nullptr};

  const pid_t middle = ::fork();
  if (middle < 0) {
    return;
  }
  if (middle == 0) {
    // The middle child makes the session and leaves at once, so the restart is nobody's child
    // and can never take the terminal back.
    ::setsid();
    const pid_t worker = ::fork();
    if (worker == 0) {
      RunRestart(unload, load);
    }
    ::_exit(0);
  }
  WaitFor(middle);
}

}  // namespace tollvik
