// UTF-8 checked byte by byte, whatever the locale: overlong forms, surrogates, code points
// above U+10FFFF and cut sequences are not UTF-8. Stateless: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quelt {

// The length of the valid UTF-8 sequence at `at` (1 to 4), or 0.
inline size_t Utf8SequenceLength(const unsigned char* at, const unsigned char* end) {
  auto continuation = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return at + i < end && at[i] >= low && at[i] <= high;
  };
  unsigned char lead = at[0];
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return continuation(1) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Whether every byte of `text` belongs to a valid UTF-8 sequence.
inline bool IsUtf8(std::string_view text) {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  while (at < end) {
    const size_t length = Utf8SequenceLength(at, end);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

}  // namespace quelt
