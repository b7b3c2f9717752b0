// A small, fast, seeded source of pseudo-random numbers for tests that generate many inputs
// (xorshift64): the same seed gives the same sequence on every machine, so a failing input is
// found again. Header only; one thread per object.
#pragma once

#include <cstdint>

namespace telemetry::testing {

class PseudoRandom {
 public:
  explicit PseudoRandom(uint64_t seed) : m_state(seed != 0 ? seed : 0x9e3779b97f4a7c15u) {}

  uint64_t Next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 7;
    m_state ^= m_state << 17;
    return m_state;
  }

 private:
  uint64_t m_state;
};

}  // namespace telemetry::testing
