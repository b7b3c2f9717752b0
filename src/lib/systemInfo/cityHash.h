// The 64-bit string hash of the decorator hash.
//
// CityHash64 in its 1.0 form (the variant with the four constants k0 to k3 and the 16-byte
// mixer 0x9ddfea08eb382d69), over the bytes of the text, read as little-endian words. The
// decorator hash is stored in snapshot checksums, so this function must never change its
// results: the golden values in its test pin them.
//
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace telemetry {

uint64_t CityHash64(const char* data, size_t length) noexcept;

inline uint64_t CityHash64(std::string_view text) noexcept {
  return CityHash64(text.data(), text.size());
}

}  // namespace telemetry
