// A bounded wait for a condition that another thread makes true, for tests and benchmarks.
#pragma once

#include <chrono>
#include <thread>

namespace telemetry::testing {

// Waits, for at most `limit`, until `done` holds; whether it did.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace telemetry::testing
