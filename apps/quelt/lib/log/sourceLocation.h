// Where a log call was made.
//
// quelt::SourceLocation is carried by value and owns nothing: file and
// function point at static literals of the calling code (QUELT_SOURCE_LOCATION
// fills them). A location whose pointers are null and whose line is 0 is
// empty, and formatters leave it out.
//
// {fmt} prints a location through a small format language, the text between
// ":" and "}" of the replacement field:
//   %p  the file path as stored     %b  the file's base name (after the last
//   %f  the function name               "/" or "\\")
//   %l  the line (nothing for 0)    %%  one "%"
// Other characters are copied. "{}" means "%p:%l". A "%" followed by any other
// character, or ending the text, throws std::logic_error("invalid format").
// File and function texts are UTF-8 and are written in the platform encoding
// (ConvertUtf8ToMultibyte, replacing mode); a text that does not convert is
// left out.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace quelt {

struct SourceLocation {
  const char* file = nullptr;
  std::uint32_t line = 0;
  const char* function = nullptr;

  constexpr bool IsEmpty() const noexcept {
    return file == nullptr && function == nullptr && line == 0;
  }
};

namespace detail {

// Writes `location` through `pattern` (already checked) to `out`.
fmt::appender FormatSourceLocation(std::string_view pattern, const SourceLocation& location,
                                   fmt::appender out);

}  // namespace detail

}  // namespace quelt

// The location of the line that expands it.
#define QUELT_SOURCE_LOCATION \
  (::quelt::SourceLocation{__FILE__, static_cast<std::uint32_t>(__LINE__), __func__})

template <>
struct fmt::formatter<quelt::SourceLocation> {
  std::string_view m_pattern = "%p:%l";

  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    const auto begin = it;
    while (it != ctx.end() && *it != '}') {
      if (*it == '%') {
        ++it;
        if (it == ctx.end() ||
            (*it != 'p' && *it != 'b' && *it != 'f' && *it != 'l' && *it != '%')) {
          throw std::logic_error("invalid format");
        }
      }
      ++it;
    }
    if (it != begin) {
      m_pattern = std::string_view(begin, static_cast<std::size_t>(it - begin));
    }
    return it;
  }

  template <typename FormatContext>
  auto format(const quelt::SourceLocation& location, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    if constexpr (std::is_same_v<decltype(ctx.out()), fmt::appender>) {
      return quelt::detail::FormatSourceLocation(m_pattern, location, ctx.out());
    } else {
      fmt::memory_buffer text;
      quelt::detail::FormatSourceLocation(m_pattern, location, fmt::appender(text));
      return fmt::format_to(ctx.out(), "{}", fmt::string_view(text.data(), text.size()));
    }
  }
};
