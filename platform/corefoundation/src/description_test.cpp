/*
 * Pins the exact text that CFCopyDescription gives, first for single values and then for nested
 * containers, so a change in spacing, quoting or key order shows up here.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include "testSupport.h"

namespace {

using cftest::Owned;

std::string Describe(CFTypeRef object) {
  Owned<CFStringRef> text(CFCopyDescription(object));
  return cftest::Text(text.get());
}

TEST(CFCopyDescription, TextFormsOfValues) {
  EXPECT_EQ(Describe(cftest::Str("plain text").get()), "plain text");
  EXPECT_EQ(Describe(cftest::Int(-42).get()), "-42");
  EXPECT_EQ(Describe(cftest::Real(2.5).get()), "2.5");
  EXPECT_EQ(Describe(kCFBooleanTrue), "true");
  EXPECT_EQ(Describe(cftest::Bytes(std::string("\x01\xab", 2)).get()),
            "{length = 2, bytes = 0x01ab}");
  // The number counts seconds since 1970 while CFDateCreate counts from 2001, hence the
  // subtraction.
  Owned<CFDateRef> date(CFDateCreate(nullptr, 1714571101.0 - kCFAbsoluteTimeIntervalSince1970));
  EXPECT_EQ(Describe(date.get()), "2024-05-01 13:45:01 +0000");
}

TEST(CFCopyDescription, ContainersSortKeysAndQuoteWhereNeeded) {
  auto inner = cftest::NewArray();
  CFArrayAppendValue(inner.get(), cftest::Str("a b").get());
  CFArrayAppendValue(inner.get(), cftest::Int(1).get());
  auto dictionary = cftest::NewDictionary();
  // Added before "com.kv7.flag" but expected after it, which shows that the keys are sorted.
  CFDictionarySetValue(dictionary.get(), cftest::Str("com.kv7.list").get(), inner.get());
  CFDictionarySetValue(dictionary.get(), cftest::Str("com.kv7.flag").get(), kCFBooleanTrue);
  // An empty container is expected on one line even when nested.
  CFDictionarySetValue(dictionary.get(), cftest::Str("empty").get(), cftest::NewArray().get());
  EXPECT_EQ(Describe(dictionary.get()),
            "{\n"
            "    com.kv7.flag = true;\n"
            "    com.kv7.list = (\n"
            "        \"a b\",\n"
            "        1\n"
            "    );\n"
            "    empty = ();\n"
            "}");
  EXPECT_EQ(Describe(cftest::NewDictionary().get()), "{}");
}

}  // namespace
