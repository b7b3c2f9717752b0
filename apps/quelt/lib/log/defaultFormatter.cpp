#include "log/defaultFormatter.h"

#include <cstring>
#include <exception>
#include <initializer_list>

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

// The fields of the line are written directly: a log line is rendered on
// every call that passes its level, and the {fmt} format strings of the field
// formatters cost several times the line's own text. What only a field
// formatter renders (an unusual year or zone offset, a file name to convert)
// is left to it.

// "2024-05-01 13:45:01.005+0200 " into `out` (29 characters); null when the
// instant is not of that form.
char* PutTimestamp(const Message& message, char* out) {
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
    return nullptr;
  }
  long offset = tm.tm_gmtoff / 60;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) {
    offset = -offset;
  }
  if (offset >= 100 * 60) {
    return nullptr;
  }
  out = PutDigits(out, static_cast<unsigned>(tm.tm_year + 1900), 4);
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
  return out;
}

// The level's name padded to five, and a blank.
char* PutLevel(Level level, char* out) {
  const std::string_view name = LevelName(level);
  std::memcpy(out, name.data(), name.size());
  out += name.size();
  for (std::size_t i = name.size(); i < 5; ++i) {
    *out++ = ' ';
  }
  *out++ = ' ';
  return out;
}

// "0x" and at least five lower-case hex digits, and a blank.
char* PutThreadId(std::uint64_t id, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  int digits = 5;
  while (digits < 16 && (id >> (4 * digits)) != 0) {
    ++digits;
  }
  *out++ = '0';
  *out++ = 'x';
  for (int i = digits - 1; i >= 0; --i) {
    *out++ = kHex[(id >> (4 * i)) & 0xf];
  }
  *out++ = ' ';
  return out;
}

// The base name of `file` (after the last slash or backslash); false when the name
// is not ASCII and so may need converting.
bool AsciiBaseName(const char* file, std::string_view& base) {
  const std::size_t size = std::strlen(file);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, file + i, sizeof word);
    if (word & 0x8080808080808080ull) {
      return false;
    }
  }
  for (; i < size; ++i) {
    if (static_cast<unsigned char>(file[i]) >= 0x80) {
      return false;
    }
  }
  const auto* slash = static_cast<const char*>(memrchr(file, '/', size));
  const char* start = slash ? slash + 1 : file;
  const auto* backslash =
      static_cast<const char*>(memrchr(start, '\\', size - static_cast<std::size_t>(start - file)));
  if (backslash) {
    start = backslash + 1;
  }
  base = std::string_view(start, size - static_cast<std::size_t>(start - file));
  return true;
}

// Appends the pieces to `buffer` with one growth of it.
void Append(FormatBuffer<char>& buffer, std::initializer_list<std::string_view> pieces) {
  std::size_t total = 0;
  for (std::string_view piece : pieces) {
    total += piece.size();
  }
  const std::size_t at = buffer.size();
  buffer.resize(at + total);
  char* out = buffer.data() + at;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) {
      std::memcpy(out, piece.data(), piece.size());
      out += piece.size();
    }
  }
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
    // The timestamp, the level and the thread id: 29 + 9 + 19 characters at
    // most.
    char head[64];
    char* out = PutTimestamp(message, head);
    if (out == nullptr) {
      field(m_timestamp);
      out = head;
    }
    out = PutLevel(message.level, out);
    out = PutThreadId(message.threadId, out);
    const std::string_view headText(head, static_cast<std::size_t>(out - head));
    const std::string_view name = message.loggerName;
    const SourceLocation& location = message.location;
    std::string_view base;
    char line[12];
    std::size_t lineSize = 0;
    const bool directLocation =
        location.IsEmpty() || location.file == nullptr || AsciiBaseName(location.file, base);
    if (directLocation && location.line != 0) {
      char* end = line + sizeof line;
      char* digit = end;
      for (std::uint32_t n = location.line; n != 0; n /= 10) {
        *--digit = static_cast<char>('0' + n % 10);
      }
      lineSize = static_cast<std::size_t>(end - digit);
      std::memmove(line, digit, lineSize);
    }
    if (!directLocation) {
      Append(buffer, {headText, "[", name, "] "});
      field(m_location);
    } else if (location.IsEmpty()) {
      Append(buffer, {headText, "[", name, "] "});
    } else {
      Append(buffer, {headText, "[", name, "] [", base, ":", std::string_view(line, lineSize),
                      "] "});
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
