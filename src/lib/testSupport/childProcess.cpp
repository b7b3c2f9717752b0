/*
 * Runs a program as a child process and collects its output for tests. The constructor builds the
 * environment and arguments, spawns the child and, unless its standard descriptors are closed,
 * starts a thread that reads the pipe until its end. That thread shares m_output and m_closed with
 * the callers under m_mutex and announces changes through m_changed. Wait reaps the child and
 * keeps its status in m_status, which also tells Signal and the destructor whether the process may
 * still be signalled.
 */
#include "testSupport/childProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace telemetry::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           Session session, Standard standard) {
  // Starts from the test's own environment; names passed by the caller replace inherited ones, and
  // the map keeps each name once.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c".
    size_t equals = text.find('=');
    if (equals != std::string::npos) {
      variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : environment) {
    variables[name] = value;
  }
  std::vector<std::string> envTexts;
  for (const auto& [name, value] : variables) {
    envTexts.push_back(name + "=" + value);
  }
  // The pointers lead into envTexts, so that vector must be complete first: a later push_back
  // could move the strings. The argument list below follows the same rule.
  std::vector<char*> envp;
  for (auto& text : envTexts) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  std::vector<std::string> argTexts = {program};
  argTexts.insert(argTexts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argTexts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  // -1 marks that no pipe exists; the clean-up and the choice to start a reader depend on it.
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (standard == Standard::kClosed) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
  } else {
    // Close-on-exec keeps both original ends out of the new program, while the dup2 copies on
    // stdout and stderr stay open. A stray copy of the write end would delay the end of output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The child starts with no signal blocked and the default actions, whatever the test has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The signal mask and default set take effect only with their flags.
  const int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                    (session == Session::kOwn ? POSIX_SPAWN_SETSID : 0);
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags));
  const int error =
      ::posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its write end, or the reader would never see the end of the pipe.
  if (pipeFds[1] >= 0) {
    ::close(pipeFds[1]);
  }
  // posix_spawn returns the error number itself. The destructor does not run after a throw here,
  // so the read end is closed first.
  if (error != 0) {
    if (pipeFds[0] >= 0) {
      ::close(pipeFds[0]);
    }
    throw std::system_error(error, std::generic_category(), "posix_spawn " + program);
  }
  // With no pipe there is nothing to read, so the output counts as ended at once and no wait for
  // it blocks.
  if (pipeFds[0] < 0) {
    m_closed = true;
    return;
  }
  m_reader = std::thread([this, fd = pipeFds[0]] { ReadOutput(fd); });
}

// Kills and reaps a child that is still running, then joins the reader, because destroying a
// joinable std::thread would end the test program.
ChildProcess::~ChildProcess() {
  if (!m_status) {
    ::kill(m_pid, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  if (m_reader.joinable()) {
    m_reader.join();
  }
}

void ChildProcess::ReadOutput(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    // Locked only while appending, so callers can read the output while the next read blocks.
    std::lock_guard lock(m_mutex);
    m_output.append(buffer, static_cast<size_t>(count));
    m_changed.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(m_mutex);
  m_closed = true;
  m_changed.notify_all();
}

// Searches all output so far, so text split over two reads is found. The end of output also ends
// the wait; the second search then decides the result.
bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] {
    return m_output.find(text) != std::string::npos || m_closed;
  }) && m_output.find(text) != std::string::npos;
}

// Once the child is reaped its process number may be reused, so no signal is sent after that.
void ChildProcess::Signal(int signalNumber) {
  if (!m_status) {
    ::kill(m_pid, signalNumber);
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (m_status) {
    return m_status;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The child keeps running after a timeout, and Wait may be called again.
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The output ends with the process (unless it left children holding the pipe).
  std::unique_lock lock(m_mutex);
  // May add up to five seconds beyond the caller's limit, so that Output is normally complete when
  // Wait returns.
  m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_closed; });
  return m_status;
}

std::string ChildProcess::Output() {
  std::lock_guard lock(m_mutex);
  return m_output;
}

std::vector<std::string> ChildProcess::OutputLines() {
  std::vector<std::string> lines;
  std::istringstream stream(Output());
  std::string line;
  while (std::getline(stream, line)) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace telemetry::testing
