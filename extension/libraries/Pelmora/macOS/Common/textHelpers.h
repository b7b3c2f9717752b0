// The small text tests and case foldings that the sources and report parsers share.
//
// Contract:
//  1. StartsWith and EndsWith compare bytes: an empty prefix or ending is always there, and one
//     longer than the text never is.
//  2. Upper and Lower fold byte by byte with the C library's toupper and tolower (each byte as
//     an unsigned char), so in the C and UTF-8 locales only the ASCII letters change.
//  3. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace Pelmora {

inline bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

inline bool EndsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

inline std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

inline std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace Pelmora
