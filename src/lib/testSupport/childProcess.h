// Runs a built program as a child process for end-to-end tests and benchmarks: its standard
// output and error are collected by a reader thread, signals are sent to it, and every wait is
// bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace telemetry::testing {

class ChildProcess {
 public:
  // Where the child runs: in the test's process group, or in a session of its own. A child
  // the test stops (SIGSTOP) needs a session of its own: in the test's group, a stopped
  // member makes the kernel send SIGHUP and SIGCONT to the whole group when the group becomes
  // orphaned (its last link to a parent outside it exits, as a runner's shell may), and the
  // child then dies of the hang-up in the middle of the test.
  enum class Session { kShared, kOwn };
  // The child's descriptors 0, 1 and 2: input from /dev/null and the output collected, or all
  // three closed, as a parent that closed them before exec leaves them (then there is no
  // output to read).
  enum class Standard { kCollected, kClosed };

  // Starts `program` with `arguments` (without the program itself), the current environment
  // and `environment` on top of it.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {},
               Session session = Session::kShared, Standard standard = Standard::kCollected);
  // Kills the process if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  // Whether some line of the output so far contains `text`, waiting at most `limit`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Signal(int signalNumber);
  // The exit status (128 + n for a death by signal n), or nothing when the process is still
  // running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Everything written so far to standard output and error, interleaved as it arrived.
  std::string Output();
  std::vector<std::string> OutputLines();

 private:
  void ReadOutput(int fd);

  pid_t m_pid = -1;
  std::optional<int> m_status;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_output;
  bool m_closed = false;
};

}  // namespace telemetry::testing
