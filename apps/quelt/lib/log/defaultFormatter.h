// The log line of every sink of the system.
//
//   2024-05-01 13:45:01.005+0200 info  0x0a1b2 [telemetry::App] [tlmApp.cpp:87] Starting TlmApp
//
// DefaultFormatter renders one message as: the local date and time with
// milliseconds (cut, not rounded) and the zone offset in force at that
// instant; the level name padded to five; "0x" and the thread id in at least
// five lower-case hex digits; the logger name in brackets; the source file's
// base name and line in brackets (left out, brackets and all, for a message
// without a location); the text. No line end.
//
// The fields are written directly; what that cannot render (a year outside
// 0..9999, a file name or text that needs converting) goes to the field
// formatters below, each driven by a fixed {fmt} format string. Wide text is
// converted to the platform encoding (replacing mode) and left out when that
// fails. A field that fails for any other reason is written as
// "[format error: ...]" and the rest of the line still follows: formatting a
// line never throws.
//
// Thread safety: Format is const and may run on any number of threads.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <type_traits>

#include "log/formatter.h"
#include "log/level.h"
#include "log/message.h"
#include "log/sourceLocation.h"

namespace quelt::log {

namespace detail {

// A wall-clock instant in whole milliseconds since the Unix epoch, printed in
// local time by {fmt}: "{:%Y-%m-%d %H:%M:%S%z}" takes strftime-style
// conversions, and "%S" prints the seconds with a point and three millisecond
// digits ("09.005"). An optional fill, alignment and width (a number or a
// nested "{}") come before the conversions.
struct LocalTimestamp {
  std::int64_t milliseconds = 0;
};

// Renders `tm` through the conversions of `timeFormat`, with `milliseconds`
// after the seconds of every "%S". Throws fmt::format_error for a conversion
// it does not know.
void FormatLocalTime(fmt::memory_buffer& out, std::string_view timeFormat, const std::tm& tm,
                     int milliseconds);

// Local broken-down time of `timestamp`, or fmt::format_error("time_t value
// out of range"); the remainder in milliseconds goes to `milliseconds`.
std::tm ToLocalTime(LocalTimestamp timestamp, int& milliseconds);

// One field of the line: a format string and what it is applied to.
class FieldFormatter : public Formatter<char> {
 public:
  explicit FieldFormatter(std::string_view format) : m_format(format) {}

 protected:
  fmt::string_view FormatString() const { return {m_format.data(), m_format.size()}; }

 private:
  std::string_view m_format;
};

class TimestampFormatter final : public FieldFormatter {
 public:
  TimestampFormatter() : FieldFormatter("{:%Y-%m-%d %H:%M:%S%z} ") {}
  void Format(const Message& message, FormatBuffer<char>& buffer) const override;
};

class SourceLocationFormatter final : public FieldFormatter {
 public:
  SourceLocationFormatter() : FieldFormatter("{:[%b:%l] }") {}
  void Format(const Message& message, FormatBuffer<char>& buffer) const override;
};

class MessageTextFormatter final : public FieldFormatter {
 public:
  MessageTextFormatter() : FieldFormatter("{}") {}
  void Format(const Message& message, FormatBuffer<char>& buffer) const override;
};

}  // namespace detail

template <typename Char>
class DefaultFormatter;

// Only narrow lines are written.
template <>
class DefaultFormatter<char> final : public Formatter<char> {
 public:
  DefaultFormatter() = default;
  void Format(const Message& message, FormatBuffer<char>& buffer) const override;

 private:
  detail::TimestampFormatter m_timestamp;
  detail::SourceLocationFormatter m_location;
  detail::MessageTextFormatter m_text;
};

}  // namespace quelt::log

template <>
struct fmt::formatter<quelt::log::detail::LocalTimestamp> {
  char m_fill = ' ';
  char m_align = '<';
  int m_width = 0;
  int m_widthArg = -1;  // index of a nested width argument, or -1
  std::string_view m_timeFormat = "%Y-%m-%d %H:%M:%S";

  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    const auto end = ctx.end();
    auto isAlign = [](char c) { return c == '<' || c == '>' || c == '^'; };
    if (it != end && *it != '}') {
      if (it + 1 != end && isAlign(it[1]) && *it != '%') {
        m_fill = *it;
        m_align = it[1];
        it += 2;
      } else if (isAlign(*it)) {
        m_align = *it;
        ++it;
      }
    }
    if (it != end && *it >= '0' && *it <= '9') {
      m_width = 0;
      while (it != end && *it >= '0' && *it <= '9') {
        m_width = m_width * 10 + (*it - '0');
        ++it;
      }
    } else if (it != end && *it == '{') {
      ++it;
      if (it != end && *it == '}') {
        m_widthArg = ctx.next_arg_id();
      } else {
        int index = 0;
        while (it != end && *it >= '0' && *it <= '9') {
          index = index * 10 + (*it - '0');
          ++it;
        }
        ctx.check_arg_id(index);
        m_widthArg = index;
      }
      if (it == end || *it != '}') {
        throw fmt::format_error("invalid width");
      }
      ++it;
    }
    const auto timeBegin = it;
    while (it != end && *it != '}') {
      ++it;
    }
    if (it != timeBegin) {
      m_timeFormat = std::string_view(timeBegin, static_cast<std::size_t>(it - timeBegin));
    }
    return it;
  }

  template <typename FormatContext>
  auto format(const quelt::log::detail::LocalTimestamp& timestamp, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    int milliseconds = 0;
    const std::tm tm = quelt::log::detail::ToLocalTime(timestamp, milliseconds);
    fmt::memory_buffer text;
    quelt::log::detail::FormatLocalTime(text, m_timeFormat, tm, milliseconds);

    int width = m_width;
    if (m_widthArg >= 0) {
      width = fmt::visit_format_arg(
          [](auto value) -> int {
            using T = decltype(value);
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
              if constexpr (std::is_signed_v<T>) {
                if (value < 0) {
                  return 0;
                }
              }
              return value > 1024 ? 1024 : static_cast<int>(value);
            } else {
              throw fmt::format_error("width is not an integer");
            }
          },
          ctx.arg(m_widthArg));
    }
    const std::size_t size = text.size();
    const std::size_t pad = width > 0 && static_cast<std::size_t>(width) > size
                                ? static_cast<std::size_t>(width) - size
                                : 0;
    const std::size_t before = m_align == '>' ? pad : m_align == '^' ? pad / 2 : 0;
    auto out = ctx.out();
    out = std::fill_n(out, before, m_fill);
    out = fmt::format_to(out, "{}", fmt::string_view(text.data(), text.size()));
    return std::fill_n(out, pad - before, m_fill);
  }
};
