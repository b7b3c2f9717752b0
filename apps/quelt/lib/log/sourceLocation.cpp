/*
 * Expands a checked location pattern into an fmt output, one character at a time. File and
 * function texts pass through a conversion from UTF-8 to the platform encoding, while missing
 * fields simply add nothing.
 */
#include "log/sourceLocation.h"

#include <algorithm>

#include "base/platformString.h"

namespace quelt::detail {

namespace {

// Where char is signed, bytes from 0x80 up are negative and would pass the comparison without the
// cast.
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Writes UTF-8 text in the platform encoding; text that does not convert is
// left out. ASCII is the same in every encoding and needs no converter.
fmt::appender WriteUtf8(std::string_view text, fmt::appender out) {
  if (IsAscii(text)) {
    return fmt::format_to(out, "{}", text);
  }
  auto converted = ConvertUtf8ToMultibyte(text, ConvertStringMode::Replace);
  if (!converted) {
    return out;
  }
  return fmt::format_to(out, "{}", *converted);
}

// Splits at whichever separator comes last, so "a\\b/c.cpp" gives "c.cpp"; a path ending in one
// gives an empty name.
std::string_view BaseName(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

}  // namespace

fmt::appender FormatSourceLocation(std::string_view pattern, const SourceLocation& location,
                                   fmt::appender out) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A last "%" is copied as it stands, which also keeps the ++i below inside the pattern.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      *out++ = pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 'p':
        if (location.file != nullptr) {
          out = WriteUtf8(location.file, out);
        }
        break;
      case 'b':
        if (location.file != nullptr) {
          out = WriteUtf8(BaseName(location.file), out);
        }
        break;
      case 'f':
        if (location.function != nullptr) {
          out = WriteUtf8(location.function, out);
        }
        break;
      case 'l':
        // Only the number is dropped: "%p:%l" with an empty location still prints ":".
        if (location.line != 0) {
          out = fmt::format_to(out, "{}", location.line);
        }
        break;
      default:  // "%%"; the parser let nothing else through
        *out++ = pattern[i];
        break;
    }
  }
  return out;
}

}  // namespace quelt::detail
