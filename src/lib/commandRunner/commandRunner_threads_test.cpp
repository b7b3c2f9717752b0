#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commandRunner/commandRunner.h"

namespace telemetry {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A long command running on one thread must not hold up the output of commands started on
// other threads meanwhile (their pipes must not leak into its process).
TEST(CommandRunnerThreads, ConcurrentCommandsKeepTheirOwnOutput) {
  std::atomic<bool> longStarted{false};
  std::thread slow([&] {
    longStarted = true;
    const auto result = CommandRunner::Run({"/bin/sh", "-c", "sleep 30"}, milliseconds(1500));
    EXPECT_FALSE(result.has_value());
  });
  while (!longStarted) {
    std::this_thread::yield();
  }

  std::vector<std::thread> quick;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    quick.emplace_back([t, &failures] {
      for (int i = 0; i < 5; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        const auto start = steady_clock::now();
        const auto result = CommandRunner::Run({"/bin/echo", word});
        const auto elapsed = steady_clock::now() - start;
        if (!result || result->output != word + "\n" || result->exitCode != 0 ||
            elapsed > milliseconds(1000)) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : quick) {
    thread.join();
  }
  slow.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace telemetry
