// A bound on the log lines that other processes can cause (a flood of bad notifications, say):
// at most kBurst lines in each window of kWindow; the first line let through after some were
// held back says how many.
//
// Contract: any thread; lines go to the module's logger at the level given at creation.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "Common/Logger.h"

namespace Pelmora {

class LineLimiter {
 public:
  static constexpr size_t kBurst = 5;
  static constexpr std::chrono::seconds kWindow{10};

  explicit LineLimiter(LogLevel level) : m_level(level) {}
  LineLimiter(const LineLimiter&) = delete;
  LineLimiter& operator=(const LineLimiter&) = delete;

  void log(const std::string& line);

 private:
  const LogLevel m_level;
  std::mutex m_mutex;
  std::chrono::steady_clock::time_point m_windowStart{};
  size_t m_count = 0;
  size_t m_heldBack = 0;
};

}  // namespace Pelmora
