#include "log/defaultFormatter.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>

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

// The local date and time of one second and the zone offset in force then,
// "2024-05-01 13:45:01" and "+0200" side by side.
struct LocalSecondText {
  char text[24];
};

// What a conversion to local time depends on besides the instant: the TZ
// variable the zone was read from, and what tzset() leaves of the zone (its
// names, its standard offset and whether it has daylight saving time). A zone
// change reaches localtime_r only through tzset(), which rewrites these; a new
// TZ value is a new entry of the environment. The variable is found by its
// place in the environment, so that telling it unchanged costs a few loads
// instead of a search: the same array, the same entry at the same place (or,
// without TZ, the same last entry and nothing after it).
struct ZoneKey {
  char** environment = nullptr;
  std::uintptr_t tzSlot = 0;
  const char* tzEntry = nullptr;
  const char* beforeTz = nullptr;
  const char* standardName = nullptr;
  const char* daylightName = nullptr;
  long standardOffset = 0;
  long hasDaylight = 0;

  static ZoneKey Current() {
    ZoneKey key;
    key.environment = environ;
    if (key.environment != nullptr) {
      char** entry = key.environment;
      while (*entry != nullptr && !((*entry)[0] == 'T' && (*entry)[1] == 'Z' && (*entry)[2] == '=')) {
        ++entry;
      }
      key.tzSlot = static_cast<std::uintptr_t>(entry - key.environment);
      key.tzEntry = *entry;
      key.beforeTz = key.tzSlot != 0 ? entry[-1] : nullptr;
    }
    key.standardName = tzname[0];
    key.daylightName = tzname[1];
    key.standardOffset = timezone;
    key.hasDaylight = daylight;
    return key;
  }

  bool StillHolds() const {
    char** const now = environ;
    if (now != environment) {
      return false;
    }
    if (now != nullptr &&
        (now[tzSlot] != tzEntry || (tzSlot != 0 && now[tzSlot - 1] != beforeTz))) {
      return false;
    }
    return tzname[0] == standardName && tzname[1] == daylightName && timezone == standardOffset &&
           daylight == hasDaylight;
  }

  bool operator==(const ZoneKey&) const = default;
};

// The last second converted, shared by every thread: lines come many to a
// second, and localtime_r takes the C library's zone lock and recomputes the
// zone's rule on each call. A sequence count guards it; a reader that meets a
// write in progress, and a writer that meets another, just convert on their own.
class LocalSecondCache {
 public:
  bool Find(std::int64_t second, LocalSecondText& out) const {
    const std::uint64_t sequence = m_sequence.load(std::memory_order_acquire);
    if ((sequence & 1) != 0) {
      return false;
    }
    std::uint64_t words[kWords];
    for (int i = 0; i < kWords; ++i) {
      words[i] = m_words[i].load(std::memory_order_acquire);
    }
    // The acquire loads above keep this one after them: an unchanged count
    // means no write overlapped them.
    if (m_sequence.load(std::memory_order_relaxed) != sequence ||
        static_cast<std::int64_t>(words[0]) != second) {
      return false;
    }
    ZoneKey zone;
    static_assert(std::is_trivially_copyable_v<ZoneKey>);
    std::memcpy(static_cast<void*>(&zone), &words[1], sizeof zone);
    if (!zone.StillHolds()) {
      return false;
    }
    std::memcpy(out.text, &words[1 + kZoneWords], sizeof out.text);
    return true;
  }

  void Store(std::int64_t second, const ZoneKey& zone, const LocalSecondText& text) {
    std::uint64_t sequence = m_sequence.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0 ||
        !m_sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
      return;
    }
    std::uint64_t words[kWords];
    words[0] = static_cast<std::uint64_t>(second);
    std::memcpy(&words[1], &zone, sizeof zone);
    std::memcpy(&words[1 + kZoneWords], text.text, sizeof text.text);
    // Release stores: a reader that sees any of them also sees the odd count.
    for (int i = 0; i < kWords; ++i) {
      m_words[i].store(words[i], std::memory_order_release);
    }
    m_sequence.store(sequence + 2, std::memory_order_release);
  }

 private:
  static_assert(sizeof(ZoneKey) % 8 == 0 && sizeof(LocalSecondText) % 8 == 0);
  static constexpr int kZoneWords = sizeof(ZoneKey) / 8;
  // The second, the zone and the text.
  static constexpr int kWords = 1 + kZoneWords + sizeof(LocalSecondText) / 8;

  std::atomic<std::uint64_t> m_sequence{0};
  // The second of the first word is no message's until the first store.
  std::atomic<std::uint64_t> m_words[kWords]{
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min())};
};

constinit LocalSecondCache g_localSecond;

// The local text of `second`; false when it is not of the direct form (a year
// outside 0..9999, an offset of 100 hours or more) or cannot be converted.
bool ConvertLocalSecond(std::int64_t second, LocalSecondText& local) {
  const auto instant = static_cast<std::time_t>(second);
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
  char* out = local.text;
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
  *out++ = sign;
  out = PutDigits(out, static_cast<unsigned>(offset / 60), 2);
  PutDigits(out, static_cast<unsigned>(offset % 60), 2);
  return true;
}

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
  LocalSecondText local;
  if (!g_localSecond.Find(seconds, local)) {
    const ZoneKey zone = ZoneKey::Current();
    if (!ConvertLocalSecond(seconds, local)) {
      return nullptr;
    }
    // A zone changed by another thread while converting leaves the cache as
    // it was.
    if (ZoneKey::Current() == zone) {
      g_localSecond.Store(seconds, zone, local);
    }
  }
  std::memcpy(out, local.text, 19);
  out += 19;
  *out++ = '.';
  out = PutDigits(out, static_cast<unsigned>(remainder), 3);
  std::memcpy(out, local.text + 19, 5);
  out += 5;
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
