// A log sink that keeps the lines it receives, for tests that check what was logged.
// Any thread may log into it; Lines() copies what has arrived.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/level.h"
#include "log/sink.h"

namespace telemetry::testing {

class CaptureSink : public quelt::log::Sink {
 public:
  struct Line {
    quelt::log::Level level;
    std::string text;
  };

  void Log(const quelt::log::Message& message) override {
    std::lock_guard lock(m_mutex);
    m_lines.push_back({message.level, std::string(message.NarrowText())});
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) {
      texts.push_back(line.text);
    }
    return texts;
  }
  // The texts of the lines at `level`.
  std::vector<std::string> Lines(quelt::log::Level level) const {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) {
      if (line.level == level) {
        texts.push_back(line.text);
      }
    }
    return texts;
  }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // How many lines have exactly this text.
  size_t Count(const std::string& text) const {
    size_t count = 0;
    for (const Line& line : Lines()) {
      count += line.text == text ? 1 : 0;
    }
    return count;
  }
  // How many lines hold `part` somewhere in their text.
  size_t CountContaining(const std::string& part) const {
    size_t count = 0;
    for (const Line& line : Lines()) {
      count += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Line> m_lines;
};

}  // namespace telemetry::testing
