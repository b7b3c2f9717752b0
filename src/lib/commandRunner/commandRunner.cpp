#include "commandRunner/commandRunner.h"

#include <sys/wait.h>

#include <new>
#include <string>

#include "base/childProcess.h"

namespace telemetry {

namespace {

using quelt::ChildProcess;

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return 128;
}

// Takes one piece of the output; false ends the program as a failure (Unexpected).
using OutputSink = std::function<bool(std::string_view)>;

quelt::expected<CommandResult, TlmStatus> RunWith(const std::vector<quelt::PlatformString>& command,
                                                  std::chrono::milliseconds timeout,
                                                  const OutputSink& sink) {
  const ChildProcess::Clock::time_point deadline = ChildProcess::Clock::now() + timeout;
  auto child = ChildProcess::Spawn(std::vector<std::string>(command.begin(), command.end()),
                                   quelt::ChildStreams::Output);
  if (!child) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  // A program that is not waited for to its end is killed with its group at once.
  const auto drained = child->Drain(
      deadline, [&sink](std::string_view piece) { return piece.empty() || sink(piece); }, {});
  if (drained.end != ChildProcess::DrainEnd::Ended) {
    child->End(std::chrono::milliseconds(0));
    return quelt::unexpected(drained.end == ChildProcess::DrainEnd::TimedOut
                                 ? TlmStatus::Timeout
                                 : TlmStatus::Unexpected);
  }
  const ChildProcess::Ended ended = child->WaitForExit(deadline);
  switch (ended.how) {
    case ChildProcess::Exit::Reaped:
      break;
    case ChildProcess::Exit::TimedOut:
      child->End(std::chrono::milliseconds(0));
      return quelt::unexpected(TlmStatus::Timeout);
    case ChildProcess::Exit::Lost:
      return quelt::unexpected(TlmStatus::Unexpected);
  }
  CommandResult result;
  result.exitCode = ExitCodeOf(ended.status);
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
