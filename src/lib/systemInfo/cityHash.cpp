/*
 * Computes the 64-bit CityHash of a byte range, with a separate method for up to 16, 17 to 32, 33
 * to 64 and more bytes. The shorter ones read words from both ends that may overlap, so each byte
 * counts and none outside the range is read; longer input runs through a loop over 64-byte chunks.
 * Arithmetic wraps modulo 2^64 by design. Constants, shifts and the order of steps all shape the
 * result, so changing one changes the hashes.
 */
#include "systemInfo/cityHash.h"

#include <cstring>
#include <utility>

namespace telemetry {

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

// Words are read as little-endian, whatever the host's order, so every machine agrees.
uint64_t Load64(const char* p) noexcept {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    // Built byte by byte, so `p` needs no alignment. The cast matters where char is signed: a byte
    // of 0xff would otherwise extend to all ones and wipe out the bytes gathered before it.
    value = (value << 8) | static_cast<uint8_t>(p[i]);
  }
  return value;
}

uint32_t Load32(const char* p) noexcept {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<uint8_t>(p[i]);
  }
  return value;
}

uint64_t RotateRight(uint64_t value, int shift) noexcept {
  // A shift of 0 would make the other shift 64, which is undefined for a 64-bit value.
  return shift == 0 ? value : ((value >> shift) | (value << (64 - shift)));
}

// For shifts known to be in 1..63.
uint64_t RotateRightNonZero(uint64_t value, int shift) noexcept {
  return (value >> shift) | (value << (64 - shift));
}

// Folds the top 17 bits onto the lowest 17. Multiplication carries changes only upwards, so
// without this step the high bits would not reach the low ones.
uint64_t ShiftMix(uint64_t value) noexcept { return value ^ (value >> 47); }

// Folds 128 bits into 64.
uint64_t Mix128(uint64_t low, uint64_t high) noexcept {
  uint64_t a = (low ^ high) * kMul;
  a ^= a >> 47;
  uint64_t b = (high ^ a) * kMul;
  b ^= b >> 47;
  return b * kMul;
}

uint64_t HashUpTo16(const char* s, size_t len) noexcept {
  if (len > 8) {
    // For 9 to 16 bytes. With 9 the second word starts at byte 1, so the two overlap by 7. The
    // length also serves as the rotation and lies within the range that RotateRightNonZero needs.
    const uint64_t a = Load64(s);
    const uint64_t b = Load64(s + len - 8);
    return Mix128(a, RotateRightNonZero(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    // For 4 to 8 bytes: a length of 5 reads bytes 0 to 3 and 1 to 4. `a` is 64 bits wide, so the
    // shift by 3 loses nothing.
    const uint64_t a = Load32(s);
    return Mix128(len + (a << 3), Load32(s + len - 4));
  }
  if (len > 0) {
    // First, middle and last byte: 0, 0, 0 for one byte, 0, 1, 1 for two and 0, 1, 2 for three.
    const uint8_t a = static_cast<uint8_t>(s[0]);
    const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
    const uint8_t c = static_cast<uint8_t>(s[len - 1]);
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return ShiftMix(y * k2 ^ z * k3) * k2;
  }
  // Empty input gives this constant, and `s` is not read at all.
  return k2;
}

uint64_t Hash17To32(const char* s, size_t len) noexcept {
  // The words start at 0, 8, len - 16 and len - 8. For 17 bytes that is 0, 8, 1 and 9, which
  // covers them all.
  const uint64_t a = Load64(s) * k1;
  const uint64_t b = Load64(s + 8);
  const uint64_t c = Load64(s + len - 8) * k2;
  const uint64_t d = Load64(s + len - 16) * k0;
  return Mix128(RotateRight(a - b, 43) + RotateRight(c, 30) + d,
                a + RotateRight(b ^ k3, 20) - c + len);
}

// Mixes four words into two running values with additions and rotations only, which is cheap but
// weak; the callers multiply and finish with Mix128. `c` keeps the sum before `x` and `y` go in,
// so the two results differ in what they carry.
std::pair<uint64_t, uint64_t> Weak32(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                     uint64_t b) noexcept {
  a += w;
  b = RotateRight(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += RotateRight(a, 44);
  return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> Weak32(const char* s, uint64_t a, uint64_t b) noexcept {
  return Weak32(Load64(s), Load64(s + 8), Load64(s + 16), Load64(s + 24), a, b);
}

uint64_t Hash33To64(const char* s, size_t len) noexcept {
  // Two rounds of the same shape: the first covers the first 32 bytes and yields vf and vs, the
  // second covers the last 32 and yields wf and ws. At 33 bytes they overlap by 31, at 64 they
  // just meet.
  uint64_t z = Load64(s + 24);
  uint64_t a = Load64(s) + (len + Load64(s + len - 16)) * k0;
  uint64_t b = RotateRight(a + z, 52);
  uint64_t c = RotateRight(a, 37);
  a += Load64(s + 8);
  c += RotateRight(a, 7);
  a += Load64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + RotateRight(a, 31) + c;
  a = Load64(s + 16) + Load64(s + len - 32);
  z = Load64(s + len - 8);
  b = RotateRight(a + z, 52);
  c = RotateRight(a, 37);
  a += Load64(s + len - 24);
  c += RotateRight(a, 7);
  a += Load64(s + len - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + RotateRight(a, 31) + c;
  const uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return ShiftMix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t CityHash64(const char* s, size_t len) noexcept {
  if (len <= 16) {
    return HashUpTo16(s, len);
  }
  if (len <= 32) {
    return Hash17To32(s, len);
  }
  if (len <= 64) {
    return Hash33To64(s, len);
  }

  // Longer texts: the last 64 bytes seed 56 bytes of state, then every 64-byte chunk from the
  // start is folded in.
  uint64_t x = Load64(s + len - 40);
  uint64_t y = Load64(s + len - 16) + Load64(s + len - 56);
  uint64_t z = Mix128(Load64(s + len - 48) + len, Load64(s + len - 24));
  std::pair<uint64_t, uint64_t> v = Weak32(s + len - 64, len, z);
  std::pair<uint64_t, uint64_t> w = Weak32(s + len - 32, y + k1, x);
  x = x * k1 + Load64(s);

  // Rounds len - 1 down to a multiple of 64: 65 and 128 give one chunk, 129 gives two. The
  // remaining 1 to 64 bytes are already in the state through the seeding. As len is above 64 here,
  // `left` starts at 64 or more and reaches exactly 0.
  size_t left = (len - 1) & ~static_cast<size_t>(63);
  do {
    // The steps depend on their order: `v` is renewed with the old `w`, and `w` with the `z` and
    // `y` just computed.
    x = RotateRight(x + y + v.first + Load64(s + 8), 37) * k1;
    y = RotateRight(y + v.second + Load64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Load64(s + 40);
    z = RotateRight(z + w.first, 33) * k1;
    v = Weak32(s, v.second * k1, x + w.first);
    w = Weak32(s + 32, z + w.second, y + Load64(s + 16));
    std::swap(z, x);
    s += 64;
    left -= 64;
  } while (left != 0);
  return Mix128(Mix128(v.first, w.first) + ShiftMix(y) * k1 + z, Mix128(v.second, w.second) + x);
}

}  // namespace telemetry
