/*
 * Pins down the conversion, display, equality and construction rules of configuration values,
 * together with the error codes that conversions return. The larger conversion tests run a table
 * of rows, each pairing an input with the expected results or errors. The number-to-integer table
 * feeds the same value to four target types at once, so that wrapping, saturation and refusal can
 * be read side by side. The tests share only constants and helpers without state, so they can run
 * in any order.
 */
#include "config/value.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "config/error.h"

namespace quelt::config {
namespace {

constexpr auto kInvalid = Error::InvalidValueConversion;
const std::error_code kEinval = std::make_error_code(std::errc::invalid_argument);
const std::error_code kErange = std::make_error_code(std::errc::result_out_of_range);

// Either a number or an error code, to keep the conversion tables flat.
template <typename T>
struct Expect {
  Expect(T v) : value(v) {}
  Expect(std::error_code e) : error(e) {}
  // Needed beside the std::error_code constructor: a table row may apply only one user-defined
  // conversion, so an Error could not go through std::error_code to Expect on its own.
  Expect(Error e) : error(make_error_code(e)) {}
  T value{};
  std::error_code error;
};

template <typename T>
void Check(const expected<T, std::error_code>& got, const Expect<T>& want,
           const std::string& what) {
  // The assertion leaves only this helper, so a failed row does not stop the caller's loop. It has
  // to come first, because the result holds either a value or an error, and the next line reads
  // the error.
  if (want.error) {
    ASSERT_FALSE(got.has_value()) << what << " gave " << *got;
    EXPECT_EQ(got.error(), want.error) << what;
  } else {
    ASSERT_TRUE(got.has_value()) << what << " failed: " << got.error().message();
    // The comparison is exact, also for floating point; infinities match, but NaN equals nothing
    // and needs its own check.
    EXPECT_EQ(*got, want.value) << what;
  }
}

// The allowed magnitude depends on the sign: 2147483648 is one above the positive limit and fails,
// but after a '-' the limit is one higher, so it gives the minimum. The long run of nines
// overflows even the 64-bit accumulator and reports the same range error. For "+-5" the lead skip
// takes the plus and the parser the minus; in "++5" the second plus is no digit, so nothing is
// read.
TEST(ValueTest, ReadsIntegerTextAsInt32) {
  const struct {
    const char* text;
    Expect<std::int32_t> want;
  } cases[] = {
      {" +42", 42},
      {"42", 42},
      {"\t\n\v\f\r 9", 9},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0x-1F", -31},  // the sign may follow the prefix
      {"-0x1F", 0},    // the decimal read stops at the x
      {"2147483647", 2147483647},
      {"2147483648", kErange},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"-2147483649", kErange},
      {"0x7fffffff", 2147483647},
      {"0x80000000", kErange},
      {"99999999999999999999999", kErange},
      {"12abc", 12},
      {"42   ", 42},
      {"007", 7},
      {"0x", 0},  // too short for a prefix: reads the 0
      {"0xZ", kEinval},
      {"+-5", -5},
      {"++5", kEinval},
      {"- 5", kEinval},
      {"abc", kEinval},
      {"", kEinval},
      {"   ", kEinval},
      {"\xa0"
       "5",
       kEinval},  // bytes above 127 are never white space
  };
  for (const auto& c : cases) {
    Check(Value(c.text).ToInt32(), c.want, std::string("ToInt32 of '") + c.text + "'");
  }
}

TEST(ValueTest, ReadsIntegerTextAtEveryWidth) {
  Check<std::int64_t>(Value("9223372036854775807").ToInt64(), INT64_MAX, "int64 max");
  Check<std::int64_t>(Value("-9223372036854775808").ToInt64(), INT64_MIN, "int64 min");
  Check<std::int64_t>(Value("9223372036854775808").ToInt64(), kErange, "int64 max + 1");
  // The magnitude 2^63 fits only because the minus raises the limit by one; the negation is done
  // in unsigned arithmetic, where it cannot overflow.
  Check<std::int64_t>(Value("0x-8000000000000000").ToInt64(), INT64_MIN, "int64 hex min");
  // Unsigned targets do not read a minus, so parsing stops before the first digit: the error is a
  // missing digit, not a range error. An integer value of -1 wraps instead.
  Check<std::uint32_t>(Value("-1").ToUint32(), kEinval, "uint32 of -1");
  Check<std::uint32_t>(Value("4294967295").ToUint32(), 4294967295u, "uint32 max");
  Check<std::uint32_t>(Value("0xFFFFFFFF").ToUint32(), 4294967295u, "uint32 hex max");
  Check<std::uint32_t>(Value("4294967296").ToUint32(), kErange, "uint32 max + 1");
  Check<std::uint32_t>(Value("0x-1").ToUint32(), kEinval, "uint32 hex minus");
  Check<std::uint64_t>(Value("18446744073709551615").ToUint64(), UINT64_MAX, "uint64 max");
  // Caught before the last digit is added: 1844674407370955161 is above (max - 6) / 10 =
  // 1844674407370955160. With a final 5 the bound is 1844674407370955161, so the maximum passes.
  Check<std::uint64_t>(Value("18446744073709551616").ToUint64(), kErange, "uint64 max + 1");
  Check<std::uint64_t>(Value(" +0x10").ToUint64(), 16u, "uint64 hex");
}

// Integers wrap, while floating point saturates, except that Uint32 takes the low half of a signed
// 64-bit result. So 5e9 saturates as Int32, but as Uint32 gives 5000000000 - 4294967296 =
// 705032704. For -1e300 the 64-bit minimum has only its top bit set, which leaves 0 in the low
// half; for 1e300 the 64-bit maximum leaves all ones, 4294967295.
TEST(ValueTest, ConvertsNumbersToIntegers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Value value;
    Expect<std::int32_t> i32;
    Expect<std::int64_t> i64;
    Expect<std::uint32_t> u32;
    Expect<std::uint64_t> u64;
  } cases[] = {
      {Value(), 0, 0, 0u, 0u},
      {Value(true), 1, 1, 1u, 1u},
      {Value(false), 0, 0, 0u, 0u},
      {Value(std::int32_t{-1}), -1, -1, 4294967295u, UINT64_MAX},
      {Value(std::uint32_t{4294967295u}), -1, 4294967295, 4294967295u, 4294967295u},
      {Value(std::int64_t{(1LL << 32) + 5}), 5, (1LL << 32) + 5, 5u, (1ULL << 32) + 5},
      {Value(std::uint64_t{UINT64_MAX}), -1, -1, 4294967295u, UINT64_MAX},
      {Value(9.9), 9, 9, 9u, 9u},
      {Value(-9.9), -9, -9, 4294967287u, static_cast<std::uint64_t>(-9LL)},
      {Value(-1.0), -1, -1, 4294967295u, UINT64_MAX},
      {Value(2.5f), 2, 2, 2u, 2u},
      // The low 32 bits of the truncated 64-bit value.
      {Value(5e9), INT32_MAX, 5000000000, 705032704u, 5000000000u},
      // Not-a-number and values beyond the range neither fail nor trap.
      {Value(nan), 0, 0, 0u, 0u},
      {Value(1e300), INT32_MAX, INT64_MAX, 4294967295u, UINT64_MAX},
      {Value(-1e300), INT32_MIN, INT64_MIN, 0u, static_cast<std::uint64_t>(INT64_MIN)},
      {Value(inf), INT32_MAX, INT64_MAX, 4294967295u, UINT64_MAX},
      {Value(Key("a")), kInvalid, kInvalid, kInvalid, kInvalid},
      {Value(Binary{1}), kInvalid, kInvalid, kInvalid, kInvalid},
      {Value(Array{Value(1)}), kInvalid, kInvalid, kInvalid, kInvalid},
  };
  for (const auto& c : cases) {
    const std::string what = c.value.AsText();
    Check(c.value.ToInt32(), c.i32, "ToInt32 of " + what);
    Check(c.value.ToInt64(), c.i64, "ToInt64 of " + what);
    Check(c.value.ToUint32(), c.u32, "ToUint32 of " + what);
    Check(c.value.ToUint64(), c.u64, "ToUint64 of " + what);
  }
}

// Text is parsed for the target type itself, so "1e40" stays finite as double and becomes infinity
// as float. The largest 64-bit integer has no exact form in either type and rounds up to 2^64.
// Hexadecimal text is refused after white space is skipped; without that check "  0X1" would read
// as 0.
TEST(ValueTest, ConvertsToFloatingPoint) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Value value;
    Expect<double> f64;
    Expect<float> f32;
  } cases[] = {
      {Value(), 0.0, 0.0f},
      {Value(true), 1.0, 1.0f},
      {Value(std::int32_t{-7}), -7.0, -7.0f},
      {Value(std::uint64_t{UINT64_MAX}), 18446744073709551616.0, 18446744073709551616.0f},
      {Value(0.5), 0.5, 0.5f},
      {Value(1e300), 1e300, std::numeric_limits<float>::infinity()},
      {Value(-1e300), -1e300, -std::numeric_limits<float>::infinity()},
      {Value(1.5f), 1.5, 1.5f},
      {Value("1.5e3xyz"), 1500.0, 1500.0f},
      {Value(" +2.5"), 2.5, 2.5f},
      {Value(".5"), 0.5, 0.5f},
      {Value("-inf"), -inf, -std::numeric_limits<float>::infinity()},
      {Value("1e400"), inf, std::numeric_limits<float>::infinity()},
      {Value("1e40"), 1e40, std::numeric_limits<float>::infinity()},
      {Value("0x10"), kInvalid, kInvalid},
      {Value("  0X1"), kInvalid, kInvalid},
      {Value("abc"), kEinval, kEinval},
      {Value(""), kEinval, kEinval},
      {Value(Key("a")), kInvalid, kInvalid},
      {Value(Binary{}), kInvalid, kInvalid},
  };
  for (const auto& c : cases) {
    const std::string what = c.value.AsText();
    Check(c.value.ToDouble(), c.f64, "ToDouble of " + what);
    Check(c.value.ToFloat(), c.f32, "ToFloat of " + what);
  }
  auto nan = Value("nan").ToDouble();
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// Numbers are true unless they equal zero, but text must match a listed word in full: the number 2
// is true and the text "2" fails. Unlike in number text, leading white space is not skipped. A key
// is refused even when its text is "true".
TEST(ValueTest, ConvertsToBool) {
  const struct {
    Value value;
    Expect<bool> want;
  } cases[] = {
      {Value(), false},
      {Value(true), true},
      {Value(std::int32_t{2}), true},
      {Value(std::uint64_t{0}), false},
      {Value(0.0), false},
      {Value(std::numeric_limits<double>::quiet_NaN()), true},
      {Value("Yes"), true},
      {Value("TRUE"), true},
      {Value("1"), true},
      {Value("yes"), true},
      {Value("False"), false},
      {Value("NO"), false},
      {Value("0"), false},
      {Value(" true"), kInvalid},
      {Value("on"), kInvalid},
      {Value("2"), kInvalid},
      {Value(""), kInvalid},
      {Value(Key("true")), kInvalid},
      {Value(Binary{1}), kInvalid},
      {Value(Array{}), kInvalid},
  };
  for (const auto& c : cases) {
    Check(c.value.ToBool(), c.want, "ToBool of " + std::string(c.value.AsText()));
  }
}

// A float is formatted as a float: widened to double first, 0.1f would print as
// 0.10000000149011612.
TEST(ValueTest, ConvertsToText) {
  const struct {
    Value value;
    const char* text;  // nullptr: InvalidValueConversion
  } cases[] = {
      {Value(), ""},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(std::int32_t{-5}), "-5"},
      {Value(std::uint64_t{UINT64_MAX}), "18446744073709551615"},
      {Value(0.1), "0.1"},
      {Value(0.1f), "0.1"},
      {Value(1e300), "1e+300"},
      {Value(2.0), "2"},
      {Value(Key("a/b")), "a/b"},
      {Value("as is"), "as is"},
      {Value(Binary{1}), nullptr},
      {Value(Array{}), nullptr},
  };
  for (const auto& c : cases) {
    auto text = c.value.ToString();
    // Null marks an expected failure, since an empty text is a valid result, the one for an empty
    // value.
    if (c.text) {
      ASSERT_TRUE(text.has_value()) << c.text;
      EXPECT_EQ(*text, c.text);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), kInvalid);
    }
  }
}

TEST(ValueTest, ConvertsToKeyBinaryAndArray) {
  auto fromNone = Value().ToKey();
  ASSERT_TRUE(fromNone.has_value());
  EXPECT_TRUE(fromNone->IsEmpty());
  EXPECT_EQ(fromNone->GetSeparator(), '/');
  // Text is never converted to a key.
  EXPECT_EQ(Value("a/b").ToKey().error(), kInvalid);
  EXPECT_EQ(Value(std::int32_t{1}).ToKey().error(), kInvalid);
  EXPECT_EQ(Value(Key("x/y")).ToKey()->GetText(), "x/y");

  EXPECT_EQ(*Value().ToBinary(), Binary());
  EXPECT_EQ(*Value(Binary{1, 2}).ToBinary(), (Binary{1, 2}));
  EXPECT_EQ(Value("ab").ToBinary().error(), kInvalid);

  // None turns into an empty list; any other value that is not a list becomes a list of one. Bytes
  // are wrapped as a single element rather than spread out, and a list comes back as it is,
  // without another level around it.
  EXPECT_EQ(*Value().ToArray(), Array());
  EXPECT_EQ(*Value(std::int32_t{5}).ToArray(), Array{Value(std::int32_t{5})});
  EXPECT_EQ(*Value(Key("k")).ToArray(), Array{Value(Key("k"))});
  EXPECT_EQ(*Value(Binary{7}).ToArray(), Array{Value(Binary{7})});
  const Array list{Value(1), Value("x")};
  EXPECT_EQ(*Value(list).ToArray(), list);
}

TEST(ValueTest, ToValueMakesTheRequestedAlternative) {
  const Value text("42");
  auto asInt = text.ToValue(ValueType::Int32);
  ASSERT_TRUE(asInt.has_value());
  EXPECT_EQ(asInt->GetType(), ValueType::Int32);
  EXPECT_EQ(*asInt->GetIf<std::int32_t>(), 42);

  EXPECT_EQ(text.ToValue(ValueType::None)->GetType(), ValueType::None);
  EXPECT_EQ(Value(Binary{}).ToValue(ValueType::None)->GetType(), ValueType::None);
  EXPECT_EQ(text.ToValue(ValueType::Key).error(), kInvalid);
  EXPECT_EQ(Value("x").ToValue(ValueType::Double).error(), kEinval);
  EXPECT_EQ(*Value(std::int32_t{3}).ToValue(ValueType::String)->GetIf<PlatformString>(), "3");
  EXPECT_EQ(*Value(std::int32_t{3}).ToValue(ValueType::Array), Value(Array{Value(3)}));
  EXPECT_THROW(text.ToValue(static_cast<ValueType>(12)), std::logic_error);
}

TEST(ValueTest, WritesDisplayText) {
  EXPECT_EQ(Value().AsText(), "");
  EXPECT_EQ(Value("abc").AsText(), "\"abc\"");
  EXPECT_EQ(Value("say \"hi\"").AsText(), "\"say \"hi\"\"");
  EXPECT_EQ(Value(Key("a/b")).AsText(), "\"a/b\"");
  EXPECT_EQ(Value(Binary{10, 255}).AsText(), "0aff");
  EXPECT_EQ(Value(Binary{}).AsText(), "");
  EXPECT_EQ(Value(Array{Value(1), Value("x")}).AsText(), "[1, \"x\"]");
  EXPECT_EQ(Value(Array{}).AsText(), "[]");
  EXPECT_EQ(Value(Array{Value(Array{Value(true)}), Value(2.5)}).AsText(), "[[true], 2.5]");
  EXPECT_EQ(Value(std::int64_t{-3}).AsText(), "-3");
}

TEST(ValueTest, FormatsAsDisplayText) {
  EXPECT_EQ(fmt::format("{}", Value("ab")), "\"ab\"");
  // The quotes count towards the width: "ab" with its quotes has four characters, so a width of 6
  // adds two blanks.
  EXPECT_EQ(fmt::format("[{:>6}]", Value("ab")), "[  \"ab\"]");
  EXPECT_EQ(fmt::format("[{:<4}]", Value(7)), "[7   ]");
  const std::vector<Value> values{Value(1), Value("x"), Value(false)};
  EXPECT_EQ(fmt::format("{}", fmt::join(values, ", ")), "1, \"x\", false");
}

TEST(ValueTest, ComparesPayloadsOnly) {
  EXPECT_EQ(Value(Key("A/B")), Value(Key("a/b")));
  EXPECT_NE(Value("ABC"), Value("abc"));
  // Equal numbers in different alternatives differ, because the variant compares the alternative
  // before its content.
  EXPECT_NE(Value(std::int32_t{1}), Value(std::int64_t{1}));
  EXPECT_NE(Value(std::int32_t{5}), Value("5"));
  EXPECT_EQ(Value(Array{Value(Key("X"))}), Value(Array{Value(Key("x"))}));
  EXPECT_EQ(Value(), Value());
  EXPECT_EQ(Value(Binary{1, 2}), Value(Binary{1, 2}));
}

TEST(ValueTest, MapsIntegerTypesByWidthAndSign) {
  EXPECT_EQ(Value(5).GetType(), ValueType::Int32);
  EXPECT_EQ(Value(5u).GetType(), ValueType::Uint32);
  EXPECT_EQ(Value(5LL).GetType(), ValueType::Int64);
  EXPECT_EQ(Value(5ULL).GetType(), ValueType::Uint64);
  EXPECT_EQ(Value(static_cast<short>(5)).GetType(), ValueType::Int32);
  EXPECT_EQ(Value(true).GetType(), ValueType::Bool);
  // Without the constructor for const char*, the pointer would convert to bool and give a Bool.
  EXPECT_EQ(Value("t").GetType(), ValueType::String);
}

TEST(ValueTest, HasUnknownSourceWithoutStorage) {
  EXPECT_EQ(Value(1).GetSourceName(), "<unknown>");
}

TEST(ErrorCategoryTest, NamesAndMessages) {
  const std::error_category& category = ErrorCategory::Get();
  EXPECT_STREQ(category.name(), "quelt::config::Error");
  const char* messages[] = {"success",
                            "invalid value conversion",
                            "unsupported storage operation",
                            "already exists",
                            "not found",
                            "unsupported storage value",
                            "read only"};
  for (int code = 0; code < 7; ++code) {
    EXPECT_EQ(category.message(code), messages[code]);
  }
  EXPECT_EQ(category.message(7), "(unrecognized error)");
  EXPECT_EQ(category.message(-1), "(unrecognized error)");

  const std::error_code notFound = Error::NotFound;
  EXPECT_EQ(notFound.value(), 4);
  EXPECT_EQ(&notFound.category(), &category);
  EXPECT_EQ(notFound, make_error_code(Error::NotFound));
  // Equal codes need the same category and number, so a generic code of similar meaning still
  // differs.
  EXPECT_NE(notFound, std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace quelt::config
