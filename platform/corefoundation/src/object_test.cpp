/*
 * Exercises CoreFoundation through its public C calls: strings, numbers, containers, data, dates,
 * streams, URLs, errors and UUIDs. The tests share no objects; each builds its own with the cftest
 * helpers, and an Owned holder gives its reference back at the end of its scope. Many tests walk a
 * table of cases and put the case into a SCOPED_TRACE, so a failure tells which row broke. Exact
 * retain counts and object addresses are part of what is checked, so an extra retain or a hidden
 * copy makes a test fail. The death tests at the end cover misuse that must stop the process
 * instead of returning an error.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "testSupport.h"

namespace {

using cftest::Bytes;
using cftest::Int;
using cftest::NewArray;
using cftest::NewDictionary;
using cftest::Owned;
using cftest::Real;
using cftest::Str;
using cftest::Text;

TEST(CFStringTest, KeepsUtf8AndCountsUtf16Units) {
  struct Case {
    std::string text;
    // The expected length in UTF-16 units, which differs from the byte count: the euro sign is 3
    // bytes but 1 unit, while a character above U+FFFF is 4 bytes and takes 2 units, a surrogate
    // pair.
    CFIndex units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},
      {"\xE2\x82\xAC", 1},
      {"\xF0\x9F\x98\x80", 2},
      {std::string("a\0b", 3), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Owned<CFStringRef> s = Str(c.text);
    ASSERT_TRUE(s);
    EXPECT_EQ(CFGetTypeID(s.get()), CFStringGetTypeID());
    EXPECT_EQ(CFStringGetLength(s.get()), c.units);
    // The maximum size leaves out the terminating zero, hence the + 1. For the euro sign the
    // result must be at least 3 + 1 = 4.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(c.units, kCFStringEncodingUTF8) + 1;
    ASSERT_GE(size, static_cast<CFIndex>(c.text.size()) + 1);
    std::vector<char> buffer(static_cast<size_t>(size));
    ASSERT_TRUE(CFStringGetCString(s.get(), buffer.data(), size, kCFStringEncodingUTF8));
    // Both sides end at the first zero byte, so for "a\0b" this compares just "a" with "a". The
    // memcmp that follows covers the full 3 bytes, including the part after the zero.
    EXPECT_EQ(std::string(buffer.data()), std::string(c.text.c_str()));
    EXPECT_EQ(0, std::memcmp(CFStringGetCStringPtr(s.get(), kCFStringEncodingUTF8), c.text.data(),
                             c.text.size()));
  }
}

TEST(CFStringTest, RefusesBytesThatAreNotValidUtf8) {
  const std::string bad[] = {
      "\xFF",              // never a UTF-8 byte
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE2\x82",          // truncated
      "ok\x80",            // stray continuation byte
  };
  // Str gives an empty Owned when the text is refused, and that converts to false. PrintToString
  // escapes the bytes, so the failure message stays readable.
  for (const std::string& bytes : bad) {
    EXPECT_FALSE(Str(bytes)) << testing::PrintToString(bytes);
  }
  // ASCII ends at 0x7F, so the bytes of an accented letter are refused. The next check shows that
  // an unsupported encoding gives NULL even when the text itself is plain ASCII.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3\xA9", kCFStringEncodingASCII), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "abc", 0x0500 /* Windows Latin 1 */), nullptr);

  // The external form of UTF-8 may carry a byte-order mark, which is not part of the text.
  const UInt8 marked[] = {0xEF, 0xBB, 0xBF, 'h', 'i'};
  // The last argument marks the bytes as an external form. The three mark bytes are dropped, and 2
  // of the 5 bytes remain as text.
  Owned<CFStringRef> s(CFStringCreateWithBytes(nullptr, marked, 5, kCFStringEncodingUTF8, true));
  EXPECT_EQ(Text(s.get()), "hi");
}

TEST(CFStringTest, GetCStringNeedsRoomForTheTerminatingZero) {
  Owned<CFStringRef> s = Str("abc");
  char buffer[4];
  // Three bytes would hold the letters but not the zero after them. The call must then fail and
  // not hand back a shortened text; with 4 bytes it succeeds.
  EXPECT_FALSE(CFStringGetCString(s.get(), buffer, 3, kCFStringEncodingUTF8));
  EXPECT_TRUE(CFStringGetCString(s.get(), buffer, 4, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_TRUE(CFStringGetCString(s.get(), buffer, 4, kCFStringEncodingASCII));

  Owned<CFStringRef> accent = Str("\xC3\xA9");
  // The buffer has room for the two bytes and a zero, so this failure comes from the character
  // having no ASCII form. The direct pointer is refused for the same reason.
  EXPECT_FALSE(CFStringGetCString(accent.get(), buffer, 4, kCFStringEncodingASCII));
  EXPECT_EQ(CFStringGetCStringPtr(accent.get(), kCFStringEncodingASCII), nullptr);
}

TEST(CFStringTest, ConstantStringsAreSharedAndNeverFreed) {
  CFStringRef a = CFSTR("constant text");
  // These compare addresses, not contents: two uses of CFSTR with equal text must give the very
  // same object.
  EXPECT_EQ(a, CFSTR("constant text"));
  EXPECT_NE(a, CFSTR("other text"));
  // Five releases with no matching retain. An ordinary object with one reference would be freed by
  // the first of them, and reading it afterwards would be invalid.
  for (int i = 0; i < 5; ++i) {
    CFRelease(a);
  }
  EXPECT_EQ(Text(a), "constant text");
  // The count of a constant is a very large number, not a tally of owners, so the test asks for a
  // lower bound and not for an exact value.
  EXPECT_GT(CFGetRetainCount(a), 1000000);
}

// CFNumberGetValue does two things at once: it writes the nearest value the requested type can
// hold, and it returns whether that value is exact. Each row states both, because a lossy read
// still has to store a defined result.
TEST(CFNumberTest, ConvertsBetweenTypesAndReportsLoss) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Owned<CFNumberRef> number;
    // Selects the type asked of CFNumberGetValue and, in the switch below, the C variable that
    // receives it.
    CFNumberType as;
    double expected;
    bool exact;
  };
  std::vector<Case> cases;
  int32_t i300 = 300;
  cases.push_back({"300 as SInt8 clamps",
                   Owned<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &i300)),
                   kCFNumberSInt8Type, 127, false});
  cases.push_back({"-300 as SInt8 clamps", Int(-300), kCFNumberSInt8Type, -128, false});
  cases.push_back({"2.5 as SInt64 truncates", Real(2.5), kCFNumberSInt64Type, 2, false});
  cases.push_back({"-2.5 as SInt32 truncates", Real(-2.5), kCFNumberSInt32Type, -2, false});
  cases.push_back({"3.0 as SInt64", Real(3.0), kCFNumberSInt64Type, 3, true});
  cases.push_back(
      {"2^53 as Float64", Int(int64_t{1} << 53), kCFNumberFloat64Type, 9007199254740992.0, true});
  // 2^53 + 1 is 9007199254740993 and needs 54 significant bits, while a double has 53. It rounds
  // to 9007199254740992, which is why the value matches the row above but exact is false.
  cases.push_back({"2^53+1 as Float64", Int((int64_t{1} << 53) + 1), kCFNumberFloat64Type,
                   9007199254740992.0, false});
  cases.push_back({"NaN as SInt32", Real(kNaN), kCFNumberSInt32Type, 0, false});
  // The clamped result is INT64_MAX. Converted to double it rounds up to 2^63, and so does the
  // literal here, so the two compare equal.
  cases.push_back(
      {"1e300 as SInt64", Real(1e300), kCFNumberSInt64Type, 9223372036854775807.0, false});
  cases.push_back(
      {"-1e300 as SInt64", Real(-1e300), kCFNumberSInt64Type, -9223372036854775808.0, false});
  cases.push_back({"0.5 as Float32", Real(0.5), kCFNumberFloat32Type, 0.5, true});
  // The expected value is rounded to float first and then widened. The nearest float to 0.1 is not
  // the nearest double, so comparing with plain 0.1 would fail.
  cases.push_back(
      {"0.1 as Float32", Real(0.1), kCFNumberFloat32Type, static_cast<float>(0.1), false});
  cases.push_back({"7 as Int", Int(7), kCFNumberIntType, 7, true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.number);
    double got = 0;
    bool exact = false;
    // CFNumberGetValue writes through an untyped pointer, so the variable must have the width of
    // the requested type. A smaller one would be overrun, and a larger one would be filled in
    // part.
    switch (c.as) {
      case kCFNumberSInt8Type: {
        int8_t v = 0;
        exact = CFNumberGetValue(c.number.get(), c.as, &v);
        got = v;
        break;
      }
      case kCFNumberSInt32Type:
      case kCFNumberIntType: {
        int32_t v = 0;
        exact = CFNumberGetValue(c.number.get(), c.as, &v);
        got = v;
        break;
      }
      case kCFNumberSInt64Type: {
        int64_t v = 0;
        exact = CFNumberGetValue(c.number.get(), c.as, &v);
        got = static_cast<double>(v);
        break;
      }
      case kCFNumberFloat32Type: {
        float v = 0;
        exact = CFNumberGetValue(c.number.get(), c.as, &v);
        got = v;
        break;
      }
      // Float64 is the one type in the table without a case of its own, and it lands here. A new
      // row with another type needs its own case.
      default: {
        double v = 0;
        exact = CFNumberGetValue(c.number.get(), c.as, &v);
        got = v;
        break;
      }
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(exact, c.exact);
  }
}

// Numbers created from C types report a fixed-width type: short becomes SInt16, CFIndex becomes
// SInt64 and float becomes Float32.
TEST(CFNumberTest, ReportsItsCanonicalStorageType) {
  int16_t s16 = 1;
  long l = 2;
  float f = 1.5f;
  Owned<CFNumberRef> a(CFNumberCreate(nullptr, kCFNumberShortType, &s16));
  Owned<CFNumberRef> b(CFNumberCreate(nullptr, kCFNumberCFIndexType, &l));
  Owned<CFNumberRef> c(CFNumberCreate(nullptr, kCFNumberFloatType, &f));
  EXPECT_EQ(CFNumberGetType(a.get()), kCFNumberSInt16Type);
  EXPECT_EQ(CFNumberGetType(b.get()), kCFNumberSInt64Type);
  EXPECT_EQ(CFNumberGetType(c.get()), kCFNumberFloat32Type);
  EXPECT_FALSE(CFNumberIsFloatType(b.get()));
  EXPECT_TRUE(CFNumberIsFloatType(c.get()));
  // 99 names no number type, so creation must give NULL without reading the value.
  EXPECT_EQ(CFNumberCreate(nullptr, 99, &l), nullptr);
}

// Pairs of separately built objects are compared in both directions, since equality must be
// symmetric, and equal pairs must also agree in their hash or dictionary lookups would miss them.
TEST(CFObjectTest, EqualityAndHashGoByValue) {
  Owned<CFDateRef> d1(CFDateCreate(nullptr, 12.5));
  Owned<CFDateRef> d2(CFDateCreate(nullptr, 12.5));
  Owned<CFDateRef> d3(CFDateCreate(nullptr, 13));
  Owned<CFMutableArrayRef> a1 = NewArray();
  Owned<CFMutableArrayRef> a2 = NewArray();
  Owned<CFMutableArrayRef> a3 = NewArray();
  // The string made here is released at the end of the statement and lives on through the array's
  // own reference. Each array thus holds a different string object, and a comparison of addresses
  // would fail.
  CFArrayAppendValue(a1.get(), Str("x").get());
  CFArrayAppendValue(a2.get(), Str("x").get());
  CFArrayAppendValue(a3.get(), Str("y").get());
  Owned<CFMutableDictionaryRef> m1 = NewDictionary();
  Owned<CFMutableDictionaryRef> m2 = NewDictionary();
  CFDictionarySetValue(m1.get(), Str("a").get(), Int(1).get());
  CFDictionarySetValue(m1.get(), Str("b").get(), Int(2).get());
  // m2 gets its keys in the opposite order and holds 2.0 where m1 holds the integer 2. The two are
  // equal only if neither order nor number type counts.
  CFDictionarySetValue(m2.get(), Str("b").get(), Real(2.0).get());
  CFDictionarySetValue(m2.get(), Str("a").get(), Int(1).get());
  Owned<CFMutableDictionaryRef> m3 = NewDictionary();
  CFDictionarySetValue(m3.get(), Str("a").get(), Int(1).get());

  struct Case {
    const char* name;
    // Borrowed pointers: the Owned holders of the table's objects are declared before it and so
    // outlive it.
    CFTypeRef a;
    CFTypeRef b;
    bool equal;
  };
  Owned<CFNumberRef> one = Int(1), oneReal = Real(1.0), two = Int(2), big = Int(INT64_MAX);
  // The literal rounds to 2^63, one more than INT64_MAX. A comparison that first turned the
  // integer into a double would call the two equal, so this row demands an exact one.
  Owned<CFNumberRef> bigReal = Real(9223372036854775807.0);
  Owned<CFStringRef> s1 = Str("text"), s2 = Str("text"), s3 = Str("Text");
  Owned<CFDataRef> b1 = Bytes("\x01\x02"), b2 = Bytes("\x01\x02"), b3 = Bytes("\x01");
  const Case cases[] = {
      {"1 and 1.0", one.get(), oneReal.get(), true},
      {"1 and 2", one.get(), two.get(), false},
      {"INT64_MAX and its rounded double", big.get(), bigReal.get(), false},
      {"equal strings", s1.get(), s2.get(), true},
      {"strings differing in case", s1.get(), s3.get(), false},
      {"equal data", b1.get(), b2.get(), true},
      {"different data", b1.get(), b3.get(), false},
      {"equal dates", d1.get(), d2.get(), true},
      {"different dates", d1.get(), d3.get(), false},
      {"arrays of equal strings", a1.get(), a2.get(), true},
      {"arrays of different strings", a1.get(), a3.get(), false},
      {"dictionaries filled in another order", m1.get(), m2.get(), true},
      {"dictionaries of different size", m1.get(), m3.get(), false},
      {"a boolean and a number", kCFBooleanTrue, one.get(), false},
      {"the two booleans", kCFBooleanTrue, kCFBooleanFalse, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(CFEqual(c.a, c.b)), c.equal);
    EXPECT_EQ(static_cast<bool>(CFEqual(c.b, c.a)), c.equal);
    // Unequal objects may share a hash, so nothing is asked of it for them.
    if (c.equal) {
      EXPECT_EQ(CFHash(c.a), CFHash(c.b));
    }
  }
}

// Follows the retain counts step by step. Every expected number is the test's own reference plus
// one for each place in a container that holds the object.
TEST(CFObjectTest, ContainersRetainWhatTheyHoldAndReleaseItWhenFreed) {
  Owned<CFStringRef> key = Str("key");
  Owned<CFStringRef> value = Str("value");
  ASSERT_EQ(CFGetRetainCount(key.get()), 1);
  {
    Owned<CFMutableDictionaryRef> dictionary = NewDictionary();
    CFDictionarySetValue(dictionary.get(), key.get(), value.get());
    EXPECT_EQ(CFGetRetainCount(key.get()), 2);
    EXPECT_EQ(CFGetRetainCount(value.get()), 2);
    // Replacing the value of a present key keeps the first key object.
    Owned<CFStringRef> sameKey = Str("key");
    // The key object now serves as key and as value: one reference is the test's and two are the
    // dictionary's, which makes 3. The old value drops back to 1, and sameKey stays at 1 because
    // it was used just for the lookup.
    CFDictionarySetValue(dictionary.get(), sameKey.get(), key.get());
    EXPECT_EQ(CFGetRetainCount(sameKey.get()), 1);
    EXPECT_EQ(CFGetRetainCount(key.get()), 3);
    EXPECT_EQ(CFGetRetainCount(value.get()), 1);

    Owned<CFMutableArrayRef> array = NewArray();
    CFArrayAppendValue(array.get(), key.get());
    CFArrayAppendValue(array.get(), dictionary.get());
    // The array adds a reference to the key, 3 + 1 = 4, and one to the dictionary, 1 + 1 = 2.
    EXPECT_EQ(CFGetRetainCount(key.get()), 4);
    EXPECT_EQ(CFGetRetainCount(dictionary.get()), 2);

    // Removing the entry gives up both of its references to the key object, as key and as value,
    // so 4 falls to 2: the test's and the array's.
    CFDictionaryRemoveValue(dictionary.get(), key.get());
    EXPECT_EQ(CFGetRetainCount(key.get()), 2);
    EXPECT_EQ(CFDictionaryGetCount(dictionary.get()), 0);
  }
  // Locals are destroyed in reverse order, so the array goes first and lets go of the key and the
  // dictionary. The dictionary is then freed by its own holder, and one reference to the key
  // remains.
  EXPECT_EQ(CFGetRetainCount(key.get()), 1);

  // Without callbacks a container stores plain pointers and retains nothing.
  const void* values[] = {key.get(), value.get()};
  // Nothing here keeps the two strings alive for the array; they are valid because key and value
  // are declared earlier and outlive it.
  Owned<CFArrayRef> plain(CFArrayCreate(nullptr, values, 2, nullptr));
  EXPECT_EQ(CFGetRetainCount(key.get()), 1);
  EXPECT_EQ(CFArrayGetValueAtIndex(plain.get(), 1), value.get());
}

TEST(CFDictionaryTest, LooksUpByValueAndKeepsInsertionOrder) {
  Owned<CFMutableDictionaryRef> d = NewDictionary();
  // Key and value objects are temporaries, released after each statement. Later lookups use
  // freshly made strings, so they succeed only when keys are compared by content.
  for (const char* k : {"b", "a", "c"}) {
    CFDictionarySetValue(d.get(), Str(k).get(), Str(std::string(k) + "-value").get());
  }
  // Add leaves the entry of a present key as it is, while Set replaces its value. The two checks
  // on "a" and "c" below tell these apart.
  CFDictionaryAddValue(d.get(), Str("a").get(), Str("ignored").get());
  CFDictionarySetValue(d.get(), Str("c").get(), Str("c-replaced").get());

  // Looks up with a new key object and turns a missing entry into "<absent>". The value is
  // borrowed from the dictionary, so it is not released here.
  auto text = [&](const char* k) {
    auto v = static_cast<CFStringRef>(CFDictionaryGetValue(d.get(), Str(k).get()));
    return v ? Text(v) : std::string("<absent>");
  };
  EXPECT_EQ(text("a"), "a-value");
  EXPECT_EQ(text("c"), "c-replaced");
  EXPECT_EQ(text("z"), "<absent>");
  EXPECT_TRUE(CFDictionaryContainsKey(d.get(), Str("b").get()));

  // Joins the keys in the order the dictionary reports them. The vector is sized from the current
  // count, since the call fills it without knowing its length; the null argument skips the values.
  auto order = [&] {
    std::vector<const void*> keys(static_cast<size_t>(CFDictionaryGetCount(d.get())));
    CFDictionaryGetKeysAndValues(d.get(), keys.data(), nullptr);
    std::string joined;
    for (const void* k : keys) {
      joined += Text(static_cast<CFStringRef>(k));
    }
    return joined;
  };
  // Keys come back as inserted, b then a then c. Replacing the value of "c" did not change its
  // place.
  EXPECT_EQ(order(), "bac");
  CFDictionaryRemoveValue(d.get(), Str("b").get());
  EXPECT_EQ(order(), "ac");
  EXPECT_EQ(text("c"), "c-replaced");  // the index still finds what moved

  std::string applied;
  // A lambda without captures converts to the plain function pointer the call needs, so the output
  // string travels through the context argument.
  CFDictionaryApplyFunction(
      d.get(),
      [](const void* key, const void*, void* context) {
        *static_cast<std::string*>(context) += Text(static_cast<CFStringRef>(key));
      },
      &applied);
  EXPECT_EQ(applied, "ac");
}

TEST(CFDictionaryTest, ManyKeysStayReachableThroughRemovals) {
  Owned<CFMutableDictionaryRef> d = NewDictionary();
  for (int i = 0; i < 2000; ++i) {
    CFDictionarySetValue(d.get(), Int(i).get(), Str(std::to_string(i)).get());
  }
  // Removes 0, 7, 14 and so on up to 1995, which is 286 keys, and leaves 1714.
  for (int i = 0; i < 2000; i += 7) {
    CFDictionaryRemoveValue(d.get(), Int(i).get());
  }
  int found = 0;
  for (int i = 0; i < 2000; ++i) {
    // A float key finds the integer key of the same value.
    const void* v = CFDictionaryGetValue(d.get(), Real(i).get());
    // A lookup must fail for exactly the multiples of 7. Walking the whole range also catches a
    // key that a neighbour's removal made unreachable.
    EXPECT_EQ(v == nullptr, i % 7 == 0) << i;
    if (v != nullptr) {
      EXPECT_EQ(Text(static_cast<CFStringRef>(v)), std::to_string(i));
      ++found;
    }
  }
  EXPECT_EQ(found, CFDictionaryGetCount(d.get()));
}

TEST(CFDictionaryTest, ImmutableCreateKeepsTheLastValueOfARepeatedKeyAndStoresNull) {
  Owned<CFStringRef> k = Str("k");
  Owned<CFStringRef> first = Str("first");
  Owned<CFStringRef> last = Str("last");
  const void* keys[] = {k.get(), k.get()};
  const void* values[] = {first.get(), last.get()};
  Owned<CFDictionaryRef> d(CFDictionaryCreate(
      nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  EXPECT_EQ(CFDictionaryGetCount(d.get()), 1);
  // Compares addresses: the dictionary hands back the stored object itself.
  EXPECT_EQ(CFDictionaryGetValue(d.get(), k.get()), last.get());

  // Plain pointers, NULL among them, in a dictionary without callbacks.
  Owned<CFMutableDictionaryRef> plain(CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
  int a = 0;
  CFDictionarySetValue(plain.get(), &a, nullptr);
  // Starts as a non-null pointer, so the check after the call proves that NULL was written. A
  // plain CFDictionaryGetValue could not tell a stored NULL from a missing key.
  const void* value = &a;
  EXPECT_TRUE(CFDictionaryGetValueIfPresent(plain.get(), &a, &value));
  EXPECT_EQ(value, nullptr);
  int b = 0;
  // b holds the same 0 as a but lies at another address. Without callbacks keys are compared as
  // pointers, so it is not found.
  EXPECT_FALSE(CFDictionaryGetValueIfPresent(plain.get(), &b, &value));
}

TEST(CFArrayTest, AppliesAFunctionOverARange) {
  Owned<CFMutableArrayRef> array = NewArray();
  for (int i = 0; i < 5; ++i) {
    CFArrayAppendValue(array.get(), Int(i).get());
  }
  int64_t sum = 0;
  // A CFRange is a start and a length, not a start and an end: (1, 3) covers indexes 1, 2 and 3,
  // and leaves out 0 and 4.
  CFArrayApplyFunction(
      array.get(), CFRangeMake(1, 3),
      [](const void* value, void* context) {
        int64_t v = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &v);
        *static_cast<int64_t*>(context) += v;
      },
      &sum);
  EXPECT_EQ(sum, 1 + 2 + 3);
  EXPECT_EQ(CFArrayGetCount(array.get()), 5);
}

TEST(CFDataTest, CopiesItsBytes) {
  std::string source = "abcdef";
  Owned<CFDataRef> data = Bytes(source);
  // Changed after the data object was made. The first byte must still read 'a', which shows that
  // the object keeps its own copy.
  source[0] = 'X';
  ASSERT_EQ(CFDataGetLength(data.get()), 6);
  EXPECT_EQ(CFDataGetBytePtr(data.get())[0], 'a');
  UInt8 middle[3];
  // Start 2 and length 3 pick "cde". No zero byte is added, so the string below is built with an
  // explicit length.
  CFDataGetBytes(data.get(), CFRangeMake(2, 3), middle);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(middle), 3), "cde");

  // A null pointer is accepted together with length 0, and the byte pointer of the empty object is
  // still non-null. A negative length is refused with NULL.
  Owned<CFDataRef> empty(CFDataCreate(nullptr, nullptr, 0));
  EXPECT_EQ(CFDataGetLength(empty.get()), 0);
  EXPECT_NE(CFDataGetBytePtr(empty.get()), nullptr);
  EXPECT_EQ(CFDataCreate(nullptr, nullptr, -1), nullptr);
}

TEST(CFDateTest, CountsFromTheReferenceDate) {
  const double before = CFAbsoluteTimeGetCurrent();
  const double unixNow = static_cast<double>(time(nullptr));
  // time() gives whole seconds and the two clocks are read one after the other, so up to about a
  // second of difference is normal.
  EXPECT_NEAR(before + kCFAbsoluteTimeIntervalSince1970, unixNow, 2.0);
  Owned<CFDateRef> date(CFDateCreate(nullptr, -1.25));
  EXPECT_EQ(CFDateGetAbsoluteTime(date.get()), -1.25);
}

TEST(CFDateFormatterTest, WritesTheLocaleShortDateAndMediumTimeInTheGivenZone) {
  // Set before the locale is copied, so the expected texts do not depend on the environment the
  // tests run in. The setting stays in force for the rest of the process.
  setenv("LC_ALL", "C.UTF-8", 1);
  // 2006-01-02 15:04:05 UTC.
  Owned<CFDateRef> date(CFDateCreate(nullptr, 1136214245.0 - kCFAbsoluteTimeIntervalSince1970));
  Owned<CFLocaleRef> locale(CFLocaleCopyCurrent());
  Owned<CFDateFormatterRef> formatter(CFDateFormatterCreate(
      nullptr, locale.get(), kCFDateFormatterShortStyle, kCFDateFormatterMediumStyle));
  struct Case {
    double offset;
    // The third row crosses midnight: 15:04:05 less 16 hours is 23:04:05 on the day before, so the
    // date must change along with the time.
    const char* expected;
  } cases[] = {
      {0, "01/02/06, 15:04:05"}, {3600, "01/02/06, 16:04:05"}, {-16 * 3600, "01/01/06, 23:04:05"}};
  for (const Case& c : cases) {
    Owned<CFTimeZoneRef> zone(CFTimeZoneCreateWithTimeIntervalFromGMT(nullptr, c.offset));
    // One formatter serves all the rows; setting the property again replaces the zone of the
    // previous row.
    CFDateFormatterSetProperty(formatter.get(), kCFDateFormatterTimeZone, zone.get());
    Owned<CFStringRef> text(
        CFDateFormatterCreateStringWithDate(nullptr, formatter.get(), date.get()));
    ASSERT_TRUE(text);
    EXPECT_EQ(Text(text.get()), c.expected);
  }
  // An offset of 19 hours and a style numbered 9 are outside what the two calls accept, and both
  // give NULL.
  EXPECT_EQ(CFTimeZoneCreateWithTimeIntervalFromGMT(nullptr, 19 * 3600), nullptr);
  EXPECT_EQ(CFDateFormatterCreate(nullptr, locale.get(), 9, kCFDateFormatterNoStyle), nullptr);

  // A moment this far away has no calendar date, so formatting must give NULL. The Owned around
  // the result would release a string if one came back after all.
  Owned<CFDateRef> far(CFDateCreate(nullptr, 1e300));
  EXPECT_FALSE(
      Owned<CFStringRef>(CFDateFormatterCreateStringWithDate(nullptr, formatter.get(), far.get())));
}

TEST(CFReadStreamTest, ReadsAFileToItsEnd) {
  // mkstemp writes the chosen name over the X characters, so the path has to be a writable array
  // and not a pointer to a literal.
  char path[] = "/tmp/cfstreamXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  close(fd);

  Owned<CFURLRef> url(
      CFURLCreateWithFileSystemPath(nullptr, Str(path).get(), kCFURLPOSIXPathStyle, false));
  Owned<CFReadStreamRef> stream(CFReadStreamCreateWithFile(nullptr, url.get()));
  EXPECT_EQ(CFReadStreamGetStatus(stream.get()), kCFStreamStatusNotOpen);
  UInt8 buffer[16];
  // Reading before opening gives -1, which is distinct from the 0 that marks the end of the file.
  EXPECT_EQ(CFReadStreamRead(stream.get(), buffer, sizeof buffer), -1);
  ASSERT_TRUE(CFReadStreamOpen(stream.get()));
  EXPECT_EQ(CFReadStreamRead(stream.get(), buffer, sizeof buffer), 5);
  // The first read took all 5 bytes. This one returns 0, and the status is then expected to be
  // at-end.
  EXPECT_EQ(CFReadStreamRead(stream.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(CFReadStreamGetStatus(stream.get()), kCFStreamStatusAtEnd);
  CFReadStreamClose(stream.get());
  EXPECT_EQ(CFReadStreamGetStatus(stream.get()), kCFStreamStatusClosed);
  unlink(path);

  // The file has been unlinked, yet making a stream for it still succeeds. The failure shows when
  // the stream is opened, and it leaves the error status behind.
  Owned<CFReadStreamRef> missing(CFReadStreamCreateWithFile(nullptr, url.get()));
  EXPECT_FALSE(CFReadStreamOpen(missing.get()));
  EXPECT_EQ(CFReadStreamGetStatus(missing.get()), kCFStreamStatusError);
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, Str("").get(), kCFURLPOSIXPathStyle, false),
            nullptr);
}

TEST(CFURLTest, GivesItsPathBackWhenTheBufferHoldsIt) {
  Owned<CFURLRef> url(
      CFURLCreateWithFileSystemPath(nullptr, Str("/a/b c").get(), kCFURLPOSIXPathStyle, false));
  UInt8 buffer[8];
  // The path has 6 characters and needs 7 bytes with its zero, so a limit of 7 is just enough and
  // 6 must fail.
  ASSERT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, 7));
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "/a/b c");
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, 6));
}

TEST(CFErrorTest, CarriesItsDomainAndCode) {
  Owned<CFErrorRef> error(CFErrorCreate(nullptr, kCFErrorDomainOSStatus, -25300, nullptr));
  EXPECT_TRUE(CFEqual(CFErrorGetDomain(error.get()), kCFErrorDomainOSStatus));
  EXPECT_EQ(CFErrorGetCode(error.get()), -25300);
  // No user info was given, so the description is composed from the domain and the code. The
  // domain constant's text is NSOSStatusErrorDomain, which differs from its C name.
  Owned<CFStringRef> description(CFErrorCopyDescription(error.get()));
  EXPECT_EQ(Text(description.get()),
            "The operation couldn't be completed. (NSOSStatusErrorDomain error -25300.)");
}

TEST(CFUUIDTest, NewIdentifiersAreRandomVersionFourAndDistinct) {
  Owned<CFUUIDRef> a(CFUUIDCreate(kCFAllocatorDefault));
  Owned<CFUUIDRef> b(CFUUIDCreate(kCFAllocatorDefault));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(CFGetTypeID(a.get()), CFUUIDGetTypeID());
  const CFUUIDBytes x = CFUUIDGetUUIDBytes(a.get());
  const CFUUIDBytes y = CFUUIDGetUUIDBytes(b.get());
  // The upper four bits of byte 6 hold the version, 4, and the top two bits of byte 8 hold the
  // variant, binary 10. A byte 8 of 0xB3, for example, masks to 0x80.
  EXPECT_EQ(x.byte6 & 0xf0, 0x40);
  EXPECT_EQ(x.byte8 & 0xc0, 0x80);
  EXPECT_NE(0, std::memcmp(&x, &y, sizeof x));
  EXPECT_FALSE(CFEqual(a.get(), b.get()));
  EXPECT_TRUE(CFEqual(a.get(), a.get()));
}

TEST(CFObjectDeathTest, MisuseAbortsWithTheFunctionNamed) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // so the lines before each EXPECT_DEATH are executed again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Owned<CFNumberRef> number = Int(1);
  Owned<CFArrayRef> immutable(CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
  EXPECT_DEATH(CFRelease(nullptr), "CFRelease: null object");
  // The cast silences the compiler, so the mismatch has to be caught at run time from the object's
  // own type.
  EXPECT_DEATH(CFStringGetLength(reinterpret_cast<CFStringRef>(number.get())),
               "CFStringGetLength: object of another type");
  // The const_cast gives an immutable array the mutable type. The refusal must therefore come from
  // the object and not from the pointer type.
  EXPECT_DEATH(CFArrayAppendValue(const_cast<CFMutableArrayRef>(immutable.get()), number.get()),
               "CFArrayAppendValue: array is immutable");
  EXPECT_DEATH(CFArrayGetValueAtIndex(immutable.get(), 0),
               "CFArrayGetValueAtIndex: index out of range");
}

}  // namespace
