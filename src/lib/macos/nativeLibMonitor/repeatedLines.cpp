/*
 * Keeps one map entry per level and text and lets it decide each message's fate: written, counted
 * as held back, or written with the count when a new window opens.
 */
#include "macos/nativeLibMonitor/repeatedLines.h"

#include <utility>

namespace telemetry::macos {

RepeatedLines::RepeatedLines(Clock clock) : m_clock(std::move(clock)) {}

std::optional<std::string> RepeatedLines::Pass(uint32_t level, std::string_view text) {
  // The space ends the level's digits: level 1 with "2 x" gives "1 2 x", while level 12 with "x"
  // gives "12 x".
  std::string key = std::to_string(level);
  key.push_back(' ');
  key.append(text);
  const auto now = m_clock();
  std::lock_guard lock(m_mutex);
  auto found = m_seen.find(key);
  if (found == m_seen.end()) {
    if (m_seen.size() >= kTexts) {
      std::erase_if(m_seen, [now](const auto& entry) {
        return now - entry.second.windowStart >= kWindow;
      });
      if (m_seen.size() >= kTexts) {
        return std::string(text);
      }
    }
    m_seen.emplace(std::move(key), Seen{now, 1, 0});
    return std::string(text);
  }
  Seen& seen = found->second;
  if (now - seen.windowStart >= kWindow) {
    // Reads the old count while resetting the entry.
    const size_t heldBack = std::exchange(seen, Seen{now, 1, 0}).heldBack;
    if (heldBack == 0) {
      return std::string(text);
    }
    return std::string(text) + " (" + std::to_string(heldBack) + " repeats were held back)";
  }
  if (seen.written < kRepeats) {
    ++seen.written;
    return std::string(text);
  }
  ++seen.heldBack;
  return std::nullopt;
}

}  // namespace telemetry::macos
