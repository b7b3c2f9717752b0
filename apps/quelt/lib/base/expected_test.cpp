#include "base/expected.h"

#include <gtest/gtest.h>

#include <ios>
#include <memory>
#include <string>
#include <system_error>

namespace {

enum class TestStatus : int { Success = 0, InvalidState = 2, NotFound = 8 };

quelt::expected<int, TestStatus> Parse(const std::string& text) {
  if (text.empty()) {
    return quelt::unexpected(TestStatus::NotFound);
  }
  return std::stoi(text);
}

TEST(Expected, HoldsValueOrError) {
  auto ok = Parse("42");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(ok.value(), 42);
  EXPECT_EQ(*ok, 42);
  EXPECT_EQ(ok.value_or(7), 42);

  auto bad = Parse("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TestStatus::NotFound);
  EXPECT_EQ(bad.value_or(7), 7);
  EXPECT_EQ(bad, quelt::unexpected(TestStatus::NotFound));
  EXPECT_NE(ok, bad);
}

TEST(Expected, ValueOfAnErrorThrowsBadExpectedAccessWithTheError) {
  auto bad = Parse("");
  try {
    (void)bad.value();
    FAIL() << "no exception";
  } catch (const quelt::bad_expected_access<TestStatus>& e) {
    EXPECT_EQ(e.error(), TestStatus::NotFound);
    EXPECT_STREQ(e.what(), "bad_expected_access");
    const std::exception& base = e;
    EXPECT_STREQ(base.what(), "bad_expected_access");
  }

  quelt::expected<void, std::error_code> failed =
      quelt::unexpected(std::make_error_code(std::errc::invalid_argument));
  EXPECT_THROW(failed.value(), quelt::bad_expected_access<std::error_code>);
  quelt::expected<void, std::error_code> done;
  EXPECT_TRUE(done);
  EXPECT_NO_THROW(done.value());
}

TEST(Expected, ErrorConvertsIntoTheErrorType) {
  // An error enumeration becomes a std::error_code on its way in.
  quelt::expected<std::string, std::error_code> result = quelt::unexpected(std::io_errc::stream);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::make_error_code(std::io_errc::stream));
}

TEST(Expected, HoldsMoveOnlyValues) {
  quelt::expected<std::unique_ptr<int>, int> owner = std::make_unique<int>(5);
  ASSERT_TRUE(owner);
  std::unique_ptr<int> taken = std::move(owner).value();
  EXPECT_EQ(*taken, 5);
  quelt::expected<std::unique_ptr<int>, int> moved = std::move(owner);
  EXPECT_TRUE(moved);
}

}  // namespace
