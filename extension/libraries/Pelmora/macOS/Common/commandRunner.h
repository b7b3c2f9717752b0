// Runs one of the platform's command-line tools as a child process and collects what it writes.
// Every tool the module runs (launchctl, dscl, system_profiler, powermetrics) goes through here,
// on quelt::ChildProcess; this layer adds the module's results, prepared runs and logging.
//
// Contract:
//  1. No shell: the executable is named by its path (callers form built-in tool paths with
//     quelt::FixedPath, never from a search along PATH) and the arguments are passed one by one,
//     unchanged. The child inherits the environment and the working folder; its standard input
//     is /dev/null, its standard output and error are pipes of their own; it runs in a process
//     group of its own with the default signal dispositions and an empty signal mask.
//  2. Every run is bounded by the runner's time limit (kDefaultTimeLimit unless set): a child
//     that has not ended and closed its output by then is asked to terminate, killed with its
//     process group after kTerminateGrace, and reaped. Such a run, and one whose output passes
//     kMaxOutputBytes on a stream, is a failed run: the call returns false and `error` says why;
//     `exitCode`, `stdOut` and `stdErr` keep what they held.
//  3. run(command, arguments) starts a new child, reads both streams to their end while it runs
//     (so a child that writes more than a pipe holds never blocks), reaps it and sets
//     `exitCode` (the exit status; for a child ended by a signal, the signal's number), `stdOut`
//     and `stdErr` byte for byte. True means the child was launched and ended within the limit,
//     whatever its status. A launch that fails sets `error`, logs nothing and returns false.
//  4. A prepared runner (built with a path, arguments and optional callbacks) launches its
//     child once, with run() (waits on the calling thread) or runIn(queue) (returns once the
//     launch was tried; the wait step then occupies the queue). A failed launch logs "Could not
//     launch <name>. Error: <description>". A stream with a callback is handed to it chunk by
//     chunk, on the thread of the wait step, and its property stays none; an empty chunk marks
//     its end. When the child has ended, `exited` is true and `exitCode` is set; then the exit
//     callback runs once, with the runner, on the same thread.
//  5. stop() asks a running child to terminate and returns once the wait step (on this thread
//     or on a queue) has reaped it; the exit callback may still be running. The time limit
//     applies. It does nothing for a child never launched or already waited for, and never calls
//     the exit callback twice.
//  6. One runner is driven from one thread at a time; its properties are read after the call
//     that sets them has returned (or in the exit callback). A runner whose wait step runs on a
//     queue is kept alive until its exit callback has run (it may be destroyed from there on);
//     without an exit callback, until exited() answers true or stop() has returned. Destroying
//     a runner does not stop a child.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dispatch/dispatch.h>

#include "base/childProcess.h"

namespace Pelmora {

struct CommandError {
  int code = 0;  // errno, or ETIMEDOUT / EFBIG for the bounds of rule 2
  std::string description;
};

class ICommandRunner {
 public:
  virtual ~ICommandRunner() = default;

  virtual std::string name() const = 0;
  virtual const std::optional<std::string>& stdOut() const = 0;
  virtual const std::optional<std::string>& stdErr() const = 0;
  virtual bool exited() const = 0;
  virtual std::optional<int32_t> exitCode() const = 0;
  virtual const std::optional<CommandError>& error() const = 0;

  virtual bool run(const std::string& command,
                   const std::optional<std::vector<std::string>>& arguments) = 0;
  virtual bool run() = 0;
  virtual bool runIn(dispatch_queue_t queue) = 0;
  virtual void stop() = 0;
};

class CommandRunner : public ICommandRunner {
 public:
  using StreamCallback = std::function<void(std::string_view chunk)>;
  using ExitCallback = std::function<void(CommandRunner& runner)>;

  static constexpr std::chrono::milliseconds kDefaultTimeLimit{std::chrono::seconds(60)};
  static constexpr std::chrono::milliseconds kTerminateGrace{std::chrono::seconds(1)};
  static constexpr size_t kMaxOutputBytes = size_t{64} << 20;

  CommandRunner();
  CommandRunner(std::string executablePath, std::vector<std::string> arguments);
  CommandRunner(std::string executablePath, std::vector<std::string> arguments,
                StreamCallback standardOutput, StreamCallback standardError,
                ExitCallback onExit);
  ~CommandRunner() override;
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  void setTimeLimit(std::chrono::milliseconds limit) { m_timeLimit = limit; }

  std::string name() const override;
  const std::optional<std::string>& stdOut() const override { return m_stdOut; }
  const std::optional<std::string>& stdErr() const override { return m_stdErr; }
  bool exited() const override;
  std::optional<int32_t> exitCode() const override { return m_exitCode; }
  const std::optional<CommandError>& error() const override { return m_error; }

  bool run(const std::string& command,
           const std::optional<std::vector<std::string>>& arguments) override;
  bool run() override;
  bool runIn(dispatch_queue_t queue) override;
  void stop() override;

 private:
  enum class State { prepared, running, finished };

  bool launchPrepared();
  void waitPrepared();
  static void waitOnQueue(void* context);

  std::string m_path;
  std::vector<std::string> m_arguments;
  StreamCallback m_onStdOut;
  StreamCallback m_onStdErr;
  ExitCallback m_onExit;
  std::chrono::milliseconds m_timeLimit = kDefaultTimeLimit;

  std::optional<std::string> m_stdOut;
  std::optional<std::string> m_stdErr;
  std::optional<int32_t> m_exitCode;
  std::optional<CommandError> m_error;

  // The prepared child: launched once, waited for once.
  mutable std::mutex m_mutex;
  std::condition_variable m_finished;
  State m_state = State::prepared;
  bool m_reaped = false;
  bool m_waitDone = false;
  std::optional<quelt::ChildProcess> m_child;
  std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace Pelmora
