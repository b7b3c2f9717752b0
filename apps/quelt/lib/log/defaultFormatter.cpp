#include "log/defaultFormatter.h"

#include <exception>

#include "base/platformString.h"
#include "log/logger.h"

namespace quelt::log {

namespace detail {

void FormatLocalTime(fmt::memory_buffer& out, std::string_view timeFormat, const std::tm& tm,
                     int milliseconds) {
  // {fmt} 9 has no sub-second part for a broken-down time: the runs between
  // the "%S" conversions go to its formatter, the seconds are written here.
  std::size_t runStart = 0;
  auto flushRun = [&](std::size_t runEnd) {
    if (runEnd <= runStart) {
      return;
    }
    fmt::basic_memory_buffer<char, 128> pattern;
    pattern.append(std::string_view("{:"));
    pattern.append(timeFormat.substr(runStart, runEnd - runStart));
    pattern.push_back('}');
    fmt::format_to(fmt::appender(out),
                   fmt::runtime(fmt::string_view(pattern.data(), pattern.size())), tm);
  };
  std::size_t i = 0;
  while (i < timeFormat.size()) {
    if (timeFormat[i] != '%' || i + 1 == timeFormat.size()) {
      ++i;
      continue;
    }
    std::size_t length = 2;
    char conversion = timeFormat[i + 1];
    if ((conversion == 'E' || conversion == 'O') && i + 2 < timeFormat.size()) {
      conversion = timeFormat[i + 2];
      length = 3;
    }
    if (conversion == 'S') {
      flushRun(i);
      fmt::format_to(fmt::appender(out), "{:02}.{:03}", tm.tm_sec, milliseconds);
      runStart = i + length;
    }
    i += length;
  }
  flushRun(timeFormat.size());
}

std::tm ToLocalTime(LocalTimestamp timestamp, int& milliseconds) {
  // Whole seconds rounded down, so that an instant before the epoch still
  // gets a remainder of 0..999.
  std::int64_t seconds = timestamp.milliseconds / 1000;
  std::int64_t remainder = timestamp.milliseconds % 1000;
  if (remainder < 0) {
    remainder += 1000;
    --seconds;
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&time, &tm) == nullptr) {
    throw fmt::format_error("time_t value out of range");
  }
  milliseconds = static_cast<int>(remainder);
  return tm;
}

void TimestampFormatter::Format(const Message& message, FormatBuffer<char>& buffer) const {
  const auto time = PlatformTimestampToSystemClock(message.timestamp);
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time);
  fmt::format_to(fmt::appender(buffer), fmt::runtime(FormatString()),
                 LocalTimestamp{milliseconds.time_since_epoch().count()});
}

void LevelFormatter::Format(const Message& message, FormatBuffer<char>& buffer) const {
  fmt::format_to(fmt::appender(buffer), fmt::runtime(FormatString()), message.level);
}

void ThreadIdFormatter::Format(const Message& message, FormatBuffer<char>& buffer) const {
  fmt::format_to(fmt::appender(buffer), fmt::runtime(FormatString()), message.threadId);
}

void LoggerNameFormatter::Format(const Message& message, FormatBuffer<char>& buffer) const {
  fmt::format_to(fmt::appender(buffer), fmt::runtime(FormatString()), message.loggerName);
}

void SourceLocationFormatter::Format(const Message& message, FormatBuffer<char>& buffer) const {
  if (message.location.IsEmpty()) {
    return;
  }
  fmt::format_to(fmt::appender(buffer), fmt::runtime(FormatString()), message.location);
}

void MessageTextFormatter::Format(const Message& message, FormatBuffer<char>& buffer) const {
  switch (message.encoding) {
    case MessageEncoding::Narrow:
      fmt::format_to(fmt::appender(buffer), fmt::runtime(FormatString()), message.NarrowText());
      return;
    case MessageEncoding::Wide: {
      auto text = ConvertWideToMultibyte(message.WideText(), ConvertStringMode::Replace);
      if (text) {
        fmt::format_to(fmt::appender(buffer), fmt::runtime(FormatString()), *text);
      }
      return;
    }
  }
}

}  // namespace detail

void DefaultFormatter<char>::Format(const Message& message, FormatBuffer<char>& buffer) const {
  const Formatter<char>* fields[] = {&m_timestamp,  &m_level,    &m_threadId,
                                     &m_loggerName, &m_location, &m_text};
  for (const Formatter<char>* field : fields) {
    try {
      field->Format(message, buffer);
    } catch (const std::exception& e) {
      try {
        fmt::format_to(fmt::appender(buffer), "[format error: {}] ", e.what());
      } catch (...) {
      }
    } catch (...) {
    }
  }
}

}  // namespace quelt::log
