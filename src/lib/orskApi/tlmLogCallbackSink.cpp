#include "orskApi/tlmLogCallbackSink.h"

#include "log/formatter.h"

namespace telemetry {

TlmLogCallbackSink<char>::TlmLogCallbackSink(TlmLogFunction function, void* userData,
                                             quelt::log::Level level)
    : m_function(function), m_userData(userData), m_level(level) {
  Sink::SetLevel(level);
}

TlmLogCallbackSink<char>::~TlmLogCallbackSink() = default;

void TlmLogCallbackSink<char>::Log(const quelt::log::Message& message) {
  try {
    quelt::log::FormatBuffer<char> line;
    m_formatter.Format(message, line);
    line.push_back('\n');
    line.push_back('\0');
    std::lock_guard lock(m_mutex);
    m_function(m_userData, line.data());
  } catch (...) {
    // A line that cannot be had (no memory) is lost; the caller goes on.
  }
}

void TlmLogCallbackSink<char>::SetSinkLevel(quelt::log::Level level) {
  {
    std::lock_guard lock(m_mutex);
    m_level = level;
  }
  Sink::SetLevel(level);
}

quelt::log::Level TlmLogCallbackSink<char>::GetSinkLevel() const {
  std::lock_guard lock(m_mutex);
  return m_level;
}

}  // namespace telemetry
