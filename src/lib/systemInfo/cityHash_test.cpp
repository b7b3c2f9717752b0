#include "systemInfo/cityHash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace telemetry {
namespace {

// A text of `length` bytes that differs at every position.
std::string Sample(size_t length) {
  std::string text(length, '\0');
  uint32_t state = 2463534242u;
  for (char& c : text) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state & 0xff);
  }
  return text;
}

TEST(CityHash64, EmptyTextIsTheThirdConstant) {
  EXPECT_EQ(CityHash64(""), 0x9ae16a3b2f90404fULL);
  EXPECT_EQ(CityHash64(nullptr, 0), 0x9ae16a3b2f90404fULL);
}

// The decorator hash is part of stored snapshot checksums: these values must never change.
TEST(CityHash64, GoldenValuesOfEveryLengthClass) {
  struct Case {
    std::string text;
    uint64_t hash;
  };
  const std::vector<Case> cases = {
      {"a", 0x2420662cd003acfaULL},
      {"Mac", 0xf29446bf98d0c3f2ULL},
      {"macOS", 0x56543aa1534a7957ULL},
      {"14.5.1", 0x2095d473874dcfd1ULL},
      {"Apple Inc.", 0xd46002e6f756e0d3ULL},
      {"C02XK0ABJGH5", 0x0c90c60658a5497cULL},
      {"MacBookPro18,3", 0xec00e35578b466e9ULL},
      {"Ada's MacBook Pro (2)", 0x8c9ea67cb7f945aaULL},
      {Sample(16), 0x8e9727a4588365ddULL},
      {Sample(17), 0x66c582cc6383febbULL},
      {Sample(32), 0xf5ad3fe8e3d39872ULL},
      {Sample(33), 0x3e380a4653c7816fULL},
      {Sample(64), 0x7f3a7966002c4eaaULL},
      {Sample(65), 0x894eaf56fa1ba017ULL},
      {Sample(128), 0x8389fb1ca8d952c1ULL},
      {Sample(129), 0x992ace77a84a5605ULL},
      {Sample(1000), 0x8bdda5b4449a8f8fULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CityHash64(c.text), c.hash) << c.text.size() << " bytes";
  }
}

TEST(CityHash64, DependsOnEveryByteAndNotOnAlignment) {
  for (size_t length : {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 300}) {
    const std::string text = Sample(length);
    const uint64_t hash = CityHash64(text);
    std::vector<char> shifted(length + 8);
    for (size_t offset = 1; offset < 8; ++offset) {
      std::memcpy(shifted.data() + offset, text.data(), length);
      EXPECT_EQ(CityHash64(shifted.data() + offset, length), hash) << length << "@" << offset;
    }
    std::set<uint64_t> seen{hash};
    for (size_t i = 0; i < length; ++i) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      EXPECT_TRUE(seen.insert(CityHash64(changed)).second) << length << " byte " << i;
    }
  }
}

}  // namespace
}  // namespace telemetry
