// A bound on the native module's log lines that repeat: a source that fails the same way at
// every scan (a process it cannot read, say) would otherwise write the same line forever.
//
// Contract:
//  1. Pass answers the line to write for a message of `level`, or none when it is held back. A
//     message (its level and text) is written at most kRepeats times in each window of kWindow
//     from its first line; further ones are counted. The first one written after its window
//     has ended starts a new window and carries the count of those held back: "<text> (N
//     repeats were held back)".
//  2. At most kTexts messages are followed at once; when that many are, those whose window
//     has ended are forgotten, and a new message that still finds no room is written as it is,
//     untracked: nothing that did not repeat is ever held back.
//  3. Any thread (one lock, held only for the look-up); the clock is injected for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace telemetry::macos {

class RepeatedLines {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr size_t kRepeats = 3;
  static constexpr std::chrono::minutes kWindow{10};
  static constexpr size_t kTexts = 1024;

  explicit RepeatedLines(Clock clock = &std::chrono::steady_clock::now);

  std::optional<std::string> Pass(uint32_t level, std::string_view text);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point windowStart;
    size_t written = 0;
    size_t heldBack = 0;
  };

  const Clock m_clock;
  std::mutex m_mutex;
  std::unordered_map<std::string, Seen> m_seen;
};

}  // namespace telemetry::macos
