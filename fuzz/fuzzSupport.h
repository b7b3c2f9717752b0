// Helpers shared by the fuzz targets. Each target is one file, <what it reads>.cpp, defining
// LLVMFuzzerTestOneInput; see README.md.
//
// A target checks what the parser promises beyond "does not crash" with FUZZ_CHECK, which
// aborts (so that libFuzzer and the replay driver report the input) with the condition's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace tlm::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The parts of `input` between `separator` bytes (the first part first; an input without the
// separator is one part). Targets whose input is several texts take them apart with it.
inline std::vector<std::string_view> Split(std::string_view input, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = input.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace tlm::fuzz
