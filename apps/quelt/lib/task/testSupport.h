// Bounded waits for the task tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quelt::task::testing {

// Polls `condition` until it holds or a generous ceiling passes.
inline bool Eventually(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quelt::task::testing
