#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

enum class TestFlag : std::uint32_t { None = 0, ReadOnly = 1, Reload = 2, Trace = 0x80000000u };
using TestFlags = quelt::Flags<TestFlag>;

TestFlags Pass(TestFlags flags) {
  return flags;
}

TEST(Flags, CombinesTestsAndMasks) {
  TestFlags flags = TestFlag::ReadOnly;
  EXPECT_TRUE(flags.test(TestFlag::ReadOnly));
  EXPECT_FALSE(flags.test(TestFlag::Reload));
  EXPECT_TRUE(flags.test(TestFlag::None));

  flags |= TestFlag::Trace;
  EXPECT_EQ(flags.value(), 0x80000001u);
  EXPECT_EQ(flags & TestFlag::Trace, TestFlag::Trace);
  EXPECT_EQ((flags & TestFlags(0x1u)).value(), 1u);
  EXPECT_TRUE(flags.any(TestFlags(TestFlag::Reload) | TestFlag::ReadOnly));
  EXPECT_FALSE(flags.any(TestFlag::Reload));

  flags.reset(TestFlag::ReadOnly);
  EXPECT_EQ(flags, TestFlag::Trace);
  flags.set(TestFlag::Reload, true).set(TestFlag::Trace, false);
  EXPECT_EQ(flags, TestFlag::Reload);
  EXPECT_EQ((~flags).value(), ~2u);
  EXPECT_EQ((flags ^ TestFlags(3u)).value(), 1u);
}

TEST(Flags, BuildsFromPlainIntegers) {
  EXPECT_TRUE(Pass(0).none());
  EXPECT_FALSE(static_cast<bool>(Pass(0)));
  EXPECT_EQ(Pass(3u), TestFlags(TestFlag::ReadOnly) | TestFlag::Reload);
  static_assert(sizeof(TestFlags) == sizeof(std::uint32_t));
  constexpr TestFlags kDefaults = TestFlags(TestFlag::Reload) | TestFlag::ReadOnly;
  static_assert(kDefaults.value() == 3u);
}

}  // namespace
