// Bounded waits for the dispatch tests: every wait has a generous ceiling so
// that a fault fails the case instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dispatch_test {

inline constexpr std::chrono::seconds kCeiling{20};

// A count that tests wait on.
class Counter {
 public:
  void Add(long n = 1) {
    std::lock_guard lock(m_mutex);
    m_value += n;
    m_cv.notify_all();
  }
  long Value() {
    std::lock_guard lock(m_mutex);
    return m_value;
  }
  // True when the count reached `n` before the ceiling.
  bool WaitFor(long n, std::chrono::milliseconds ceiling = kCeiling) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, ceiling, [&] { return m_value >= n; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  long m_value = 0;
};

}  // namespace dispatch_test
