// For the module's tests: a command runner that answers like a tool that ran (with `output`
// on its standard output) or failed to start (`failure`), and records what it was asked to run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Common/commandRunner.h"

namespace Pelmora::testing {

class FakeRunner : public ICommandRunner {
 public:
  std::string name() const override { return "tool"; }
  const std::optional<std::string>& stdOut() const override { return output; }
  const std::optional<std::string>& stdErr() const override { return none; }
  bool exited() const override { return true; }
  std::optional<int32_t> exitCode() const override { return 0; }
  const std::optional<CommandError>& error() const override { return failure; }
  bool run(const std::string& command,
           const std::optional<std::vector<std::string>>& arguments) override {
    ran.push_back(command);
    given = arguments.value_or(std::vector<std::string>{});
    return !failure;
  }
  bool run() override { return false; }
  bool runIn(dispatch_queue_t) override { return false; }
  void stop() override {}

  std::optional<std::string> output;
  std::optional<std::string> none;
  std::optional<CommandError> failure;
  std::vector<std::string> ran;    // the commands, in order
  std::vector<std::string> given;  // the last command's arguments
};

}  // namespace Pelmora::testing
