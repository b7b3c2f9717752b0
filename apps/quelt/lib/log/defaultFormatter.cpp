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

namespace {

// Writes `value` as exactly `digits` decimal digits (value < 10^digits).
char* PutDigits(char* out, unsigned value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + digits;
}

bool IsAscii(const char* text) {
  for (; *text != 0; ++text) {
    if (static_cast<unsigned char>(*text) >= 0x80) {
      return false;
    }
  }
  return true;
}

// The fields of the line written directly: a log line is rendered on every
// call that passes its level, and the {fmt} format strings of the field
// formatters cost several times the line's own text. Each returns false for
// what only the field formatter renders (an unusual year, text to convert),
// having written nothing.

bool PutTimestamp(const Message& message, FormatBuffer<char>& buffer) {
  const auto time = PlatformTimestampToSystemClock(message.timestamp);
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time);
  const std::int64_t count = milliseconds.time_since_epoch().count();
  std::int64_t seconds = count / 1000;
  std::int64_t remainder = count % 1000;
  if (remainder < 0) {
    remainder += 1000;
    --seconds;
  }
  const auto instant = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&instant, &tm) == nullptr || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
    return false;
  }
  long offset = tm.tm_gmtoff / 60;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) {
    offset = -offset;
  }
  if (offset >= 100 * 60) {
    return false;
  }
  // "2024-05-01 13:45:01.005+0200 "
  char text[29];
  char* out = PutDigits(text, static_cast<unsigned>(tm.tm_year + 1900), 4);
  *out++ = '-';
  out = PutDigits(out, static_cast<unsigned>(tm.tm_mon + 1), 2);
  *out++ = '-';
  out = PutDigits(out, static_cast<unsigned>(tm.tm_mday), 2);
  *out++ = ' ';
  out = PutDigits(out, static_cast<unsigned>(tm.tm_hour), 2);
  *out++ = ':';
  out = PutDigits(out, static_cast<unsigned>(tm.tm_min), 2);
  *out++ = ':';
  out = PutDigits(out, static_cast<unsigned>(tm.tm_sec), 2);
  *out++ = '.';
  out = PutDigits(out, static_cast<unsigned>(remainder), 3);
  *out++ = sign;
  out = PutDigits(out, static_cast<unsigned>(offset / 60), 2);
  out = PutDigits(out, static_cast<unsigned>(offset % 60), 2);
  *out++ = ' ';
  buffer.append(text, out);
  return true;
}

void PutLevel(Level level, FormatBuffer<char>& buffer) {
  const std::string_view name = LevelName(level);
  buffer.append(name.data(), name.data() + name.size());
  for (std::size_t i = name.size(); i < 5; ++i) {
    buffer.push_back(' ');
  }
  buffer.push_back(' ');
}

void PutThreadId(std::uint64_t id, FormatBuffer<char>& buffer) {
  static constexpr char kHex[] = "0123456789abcdef";
  char text[2 + 16 + 1];
  char* end = text + sizeof text;
  char* out = end;
  *--out = ' ';
  int digits = 0;
  do {
    *--out = kHex[id & 0xf];
    id >>= 4;
    ++digits;
  } while (id != 0 || digits < 5);
  *--out = 'x';
  *--out = '0';
  buffer.append(out, end);
}

void PutLoggerName(std::string_view name, FormatBuffer<char>& buffer) {
  buffer.push_back('[');
  buffer.append(name.data(), name.data() + name.size());
  buffer.push_back(']');
  buffer.push_back(' ');
}

bool PutLocation(const SourceLocation& location, FormatBuffer<char>& buffer) {
  if (location.IsEmpty()) {
    return true;
  }
  std::string_view base;
  if (location.file != nullptr) {
    if (!IsAscii(location.file)) {
      return false;
    }
    base = location.file;
    const std::size_t separator = base.find_last_of("/\\");
    if (separator != std::string_view::npos) {
      base.remove_prefix(separator + 1);
    }
  }
  buffer.push_back('[');
  buffer.append(base.data(), base.data() + base.size());
  buffer.push_back(':');
  if (location.line != 0) {
    char text[10];
    char* end = text + sizeof text;
    char* out = end;
    for (std::uint32_t line = location.line; line != 0; line /= 10) {
      *--out = static_cast<char>('0' + line % 10);
    }
    buffer.append(out, end);
  }
  buffer.push_back(']');
  buffer.push_back(' ');
  return true;
}

}  // namespace

void DefaultFormatter<char>::Format(const Message& message, FormatBuffer<char>& buffer) const {
  // A field formatter renders what the direct writers leave to it, and
  // reports its failure in the line.
  auto field = [&](const Formatter<char>& formatter) {
    try {
      formatter.Format(message, buffer);
    } catch (const std::exception& e) {
      try {
        fmt::format_to(fmt::appender(buffer), "[format error: {}] ", e.what());
      } catch (...) {
      }
    } catch (...) {
    }
  };
  try {
    if (!PutTimestamp(message, buffer)) {
      field(m_timestamp);
    }
    PutLevel(message.level, buffer);
    PutThreadId(message.threadId, buffer);
    PutLoggerName(message.loggerName, buffer);
    if (!PutLocation(message.location, buffer)) {
      field(m_location);
    }
    if (message.encoding == MessageEncoding::Narrow) {
      const std::string_view text = message.NarrowText();
      buffer.append(text.data(), text.data() + text.size());
    } else {
      field(m_text);
    }
  } catch (...) {
    // Only growing the buffer can fail here: the line stays as far as it got.
  }
}

}  // namespace quelt::log
