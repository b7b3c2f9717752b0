/*
 * Checks that Core Foundation property lists survive writing and reading in the XML and binary
 * formats, and that malformed input or unsupported values come back as errors. Sample values are
 * built in memory, turned into bytes by Write, and handed back through Read, which also checks
 * that a result and an error never come together. Deeply nested, shared and self-containing lists
 * are generated as raw bytes or markup, because the writer is expected to refuse such depths. The
 * tests share no state; those on zero bytes take their input from fixture files, and the stream
 * test makes a temporary file.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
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

// The key, and often the value, is a temporary that is released when the calling statement ends,
// so the dictionary must hold its own references.
void Set(CFMutableDictionaryRef d, const char* key, CFTypeRef value) {
  CFDictionarySetValue(d, Str(key).get(), value);
}

// The result is borrowed from the dictionary and is null for a missing key. The cast is unchecked,
// so the caller must know that it passes a dictionary.
const void* Get(CFTypeRef dictionary, const char* key) {
  return CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary), Str(key).get());
}

// One value of every kind, nested; dates whole seconds unless fractional is asked for (the XML
// format keeps seconds only).
Owned<CFMutableDictionaryRef> EveryType(bool fractionalDates) {
  Owned<CFMutableDictionaryRef> root = NewDictionary();
  Set(root.get(), "text",
      Str("Gr\xC3\xBC\xC3\x9F"
          "e <a & 'b'> \"q\" \xF0\x9F\x98\x80")
          .get());
  Set(root.get(), "empty text", Str("").get());
  Set(root.get(), "zero", Int(0).get());
  Set(root.get(), "minus one", Int(-1).get());
  // The two ends of the signed 64-bit range show an integer that is narrowed or passed through a
  // double on the way.
  Set(root.get(), "smallest", Int(INT64_MIN).get());
  Set(root.get(), "largest", Int(INT64_MAX).get());
  Set(root.get(), "tenth", Real(0.1).get());
  Set(root.get(), "huge", Real(-2.5e300).get());
  Set(root.get(), "whole real", Real(3.0).get());
  Set(root.get(), "yes", kCFBooleanTrue);
  Set(root.get(), "no", kCFBooleanFalse);
  // 157907045 seconds after the start of 2001 is 2006-01-02T15:04:05Z, the date that the
  // hand-written XML test also uses.
  Set(root.get(), "date", Owned<CFDateRef>(CFDateCreate(nullptr, 157907045.0)).get());
  // Dates before 2001 are negative: 365 days back is 2000-01-02, since 2000 had 366 days.
  Set(root.get(), "old date", Owned<CFDateRef>(CFDateCreate(nullptr, -86400.0 * 365)).get());
  if (fractionalDates) {
    Set(root.get(), "half second", Owned<CFDateRef>(CFDateCreate(nullptr, 12345.5)).get());
    // A negative time with a fraction tells rounding down from cutting towards zero: -86399.75
    // would become -86400 or -86399.
    Set(root.get(), "old fraction", Owned<CFDateRef>(CFDateCreate(nullptr, -86399.75)).get());
  }
  std::string all;
  // Covers each byte value once, zero included, so Bytes must go by the string's length and not
  // stop at a terminator.
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  Set(root.get(), "bytes", Bytes(all).get());
  Set(root.get(), "no bytes", Bytes("").get());
  Owned<CFMutableArrayRef> inner = NewArray();
  CFArrayAppendValue(inner.get(), Int(3).get());
  // The list ends up as 1, "two" and [3]. The test of mutable containers relies on this count of
  // three.
  Owned<CFMutableArrayRef> list = NewArray();
  CFArrayAppendValue(list.get(), Int(1).get());
  CFArrayAppendValue(list.get(), Str("two").get());
  CFArrayAppendValue(list.get(), inner.get());
  Set(root.get(), "list", list.get());
  Set(root.get(), "empty list", NewArray().get());
  Owned<CFMutableDictionaryRef> nested = NewDictionary();
  Set(nested.get(), "deeper", NewDictionary().get());
  Set(nested.get(), "", Str("empty key").get());
  Set(root.get(), "nested", nested.get());
  return root;
}

// The checks here do not stop the test: after a failed write the caller still gets the holder,
// which is then empty.
Owned<CFDataRef> Write(CFTypeRef list, CFPropertyListFormat format) {
  Owned<CFErrorRef> error;
  Owned<CFDataRef> data(CFPropertyListCreateData(nullptr, list, format, 0, error.out()));
  EXPECT_TRUE(data);
  EXPECT_FALSE(error);
  return data;
}

// Parses bytes and passes on what the caller asked for: the error code, set to 0 when there was no
// error, and the format that was detected. A null pointer for either means that the caller does
// not need it.
Owned<CFPropertyListRef> Read(const std::string& bytes, CFIndex* errorCode = nullptr,
                              CFPropertyListFormat* format = nullptr,
                              CFOptionFlags options = kCFPropertyListImmutable) {
  Owned<CFErrorRef> error;
  Owned<CFPropertyListRef> list(
      CFPropertyListCreateWithData(nullptr, Bytes(bytes).get(), options, format, error.out()));
  if (errorCode != nullptr) {
    *errorCode = error ? CFErrorGetCode(error.get()) : 0;
  }
  // Exactly one of list and error must be set, so each test that calls Read also checks that a
  // failure is reported and that a success leaves no error behind.
  EXPECT_EQ(!list, static_cast<bool>(error));
  return list;
}

// Copies by length, so zero bytes inside binary data are kept.
std::string BytesOf(CFDataRef data) {
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                     static_cast<size_t>(CFDataGetLength(data)));
}

TEST(CFPropertyListTest, RoundTripsEveryTypeInBothFormats) {
  for (CFPropertyListFormat format :
       {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
    SCOPED_TRACE(format);
    // Fractional dates go only into the binary round trip; in XML they would lose their fraction
    // and the comparison below would fail.
    Owned<CFMutableDictionaryRef> original = EveryType(format == kCFPropertyListBinaryFormat_v1_0);
    Owned<CFDataRef> data = Write(original.get(), format);
    // Zero is none of the format constants, so the check below passes only if the reader really
    // stored the format.
    CFPropertyListFormat found = 0;
    Owned<CFPropertyListRef> back = Read(BytesOf(data.get()), nullptr, &found);
    ASSERT_TRUE(back);
    EXPECT_EQ(found, format);
    EXPECT_TRUE(CFEqual(original.get(), back.get()));
    // Numbers keep their kind: 3.0 stays a float, integers stay integers.
    EXPECT_TRUE(CFNumberIsFloatType(static_cast<CFNumberRef>(Get(back.get(), "whole real"))));
    // INT64_MAX has no exact double, so reading it as a float would also change its value.
    EXPECT_FALSE(CFNumberIsFloatType(static_cast<CFNumberRef>(Get(back.get(), "largest"))));
    EXPECT_EQ(CFGetTypeID(Get(back.get(), "yes")), CFBooleanGetTypeID());
  }
}

TEST(CFPropertyListTest, XmlKeepsDatesToTheSecond) {
  Owned<CFMutableDictionaryRef> d = NewDictionary();
  Set(d.get(), "at", Owned<CFDateRef>(CFDateCreate(nullptr, 100.75)).get());
  Owned<CFDataRef> data = Write(d.get(), kCFPropertyListXMLFormat_v1_0);
  // 100.75 seconds is 1 minute 40.75 seconds after midnight. The fraction is dropped and not
  // rounded, as rounding would give 00:01:41.
  EXPECT_NE(BytesOf(data.get()).find("<date>2001-01-01T00:01:40Z</date>"), std::string::npos);
  Owned<CFPropertyListRef> back = Read(BytesOf(data.get()));
  EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(Get(back.get(), "at"))), 100.0);
}

TEST(CFPropertyListTest, ReadsHandWrittenXml) {
  // The text starts right after the opening parenthesis, because an XML declaration may only stand
  // at the very beginning of a document.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- a comment with <dict> in it -->
<dict>
  <key>Name</key><string>caf&#233; &amp; co</string>
  <key>Count</key><integer>-42</integer>
  <key>Ratio</key><real>0.25</real>
  <key>On</key><true/>
  <key>When</key><date>2006-01-02T15:04:05Z</date>
  <key>Blob</key><data>AAEC/w==</data>
  <key>Items</key><array><string>a</string><integer>2</integer></array>
  <key>Empty</key><dict/>
</dict>
</plist>)";
  Owned<CFPropertyListRef> list = Read(xml);
  ASSERT_TRUE(list);
  // Get casts without checking, so the type is settled here before any lookup.
  ASSERT_EQ(CFGetTypeID(list.get()), CFDictionaryGetTypeID());
  EXPECT_EQ(Text(static_cast<CFStringRef>(Get(list.get(), "Name"))), "caf\xC3\xA9 & co");
  int64_t count = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(Get(list.get(), "Count")), kCFNumberSInt64Type, &count);
  EXPECT_EQ(count, -42);
  double ratio = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(Get(list.get(), "Ratio")), kCFNumberFloat64Type,
                   &ratio);
  EXPECT_EQ(ratio, 0.25);
  // Comparing pointers is enough, since the two boolean values are unique constant objects.
  EXPECT_EQ(Get(list.get(), "On"), kCFBooleanTrue);
  // The expected value is the date's Unix time moved to the 2001 epoch: 1136214245 - 978307200 =
  // 157907045.
  EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(Get(list.get(), "When"))),
            1136214245.0 - kCFAbsoluteTimeIntervalSince1970);
  // The expected string needs its length of 4 spelled out: it begins with a zero byte, so building
  // it from the literal alone would give an empty string.
  EXPECT_EQ(BytesOf(static_cast<CFDataRef>(Get(list.get(), "Blob"))),
            std::string("\x00\x01\x02\xFF", 4));
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(Get(list.get(), "Items"))), 2);
  EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(Get(list.get(), "Empty"))), 0);
}

TEST(CFPropertyListTest, MutableOptionGivesContainersThatCanChange) {
  Owned<CFDataRef> data = Write(EveryType(false).get(), kCFPropertyListBinaryFormat_v1_0);
  Owned<CFPropertyListRef> list =
      Read(BytesOf(data.get()), nullptr, nullptr, kCFPropertyListMutableContainersAndLeaves);
  ASSERT_TRUE(list);
  // Get returns const pointers, so the cast is needed to change the container. It is valid only
  // because the list was read with the mutable option.
  auto nested =
      const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(Get(list.get(), "nested")));
  Set(nested, "added", kCFBooleanTrue);
  EXPECT_EQ(Get(nested, "added"), kCFBooleanTrue);
  CFArrayAppendValue(
      const_cast<CFMutableArrayRef>(static_cast<CFArrayRef>(Get(list.get(), "list"))),
      kCFBooleanFalse);
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(Get(list.get(), "list"))), 4);
}

// A binary list of arrays nested depth deep (each holding the next, twice when doubled), or of
// one array that holds itself.
std::string NestedBinary(uint32_t depth, bool doubled = false, bool cyclic = false) {
  // The header takes 8 bytes, so object 0 starts at offset 8. For depth 2 the objects are A1 00 00
  // 00 01 at offset 8 and A0 at 13, and the offset table follows at 14.
  std::string out = "bplist00";
  std::vector<uint32_t> offsets;
  // Appends the low bytes of v with the most significant first, as the format requires. The count
  // is a parameter: table entries and references take 4 bytes, the trailer's numbers 8.
  auto put32 = [&](std::string& s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
      s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
  };
  for (uint32_t i = 0; i < depth; ++i) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    // A cyclic list has no empty array at the end; its last object must still carry a reference.
    const bool last = i + 1 == depth && !cyclic;
    if (last) {
      // The upper half of the marker byte means array and the lower half is the item count, so A0
      // is empty, A1 holds one item and A2 two.
      out.push_back(static_cast<char>(0xA0));
      continue;
    }
    // References are object numbers, not offsets. An object that names its own number contains
    // itself.
    const uint32_t next = cyclic ? i : i + 1;
    out.push_back(static_cast<char>(doubled ? 0xA2 : 0xA1));
    put32(out, next, 4);
    if (doubled) {
      put32(out, next, 4);
    }
  }
  const uint64_t table = out.size();
  for (uint32_t offset : offsets) {
    put32(out, offset, 4);
  }
  // Starts the 32-byte trailer: 6 bytes left at zero, the two sizes, then three 8-byte numbers for
  // the object count, the root object (0) and the table's offset. Readers find it by counting back
  // from the end, so nothing may follow it.
  out.append(6, '\0');
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  put32(out, depth, 8);
  put32(out, 0, 8);
  put32(out, table, 8);
  return out;
}

// Follows the first item of each array without recursion. An empty array counts as 1, while null
// or any other type gives 0, so a failed read shows up as a wrong depth.
int Depth(CFTypeRef list) {
  int depth = 0;
  while (list != nullptr && CFGetTypeID(list) == CFArrayGetTypeID()) {
    ++depth;
    auto array = static_cast<CFArrayRef>(list);
    list = CFArrayGetCount(array) > 0 ? CFArrayGetValueAtIndex(array, 0) : nullptr;
  }
  return depth;
}

// The innermost array is empty and counts as a level: depth 2 gives two opening tags followed by
// two closing ones, which Depth reports as 2.
std::string NestedXml(int depth) {
  std::string xml = "<plist>";
  for (int i = 0; i < depth; ++i) {
    xml += "<array>";
  }
  for (int i = 0; i < depth; ++i) {
    xml += "</array>";
  }
  return xml + "</plist>";
}

TEST(CFPropertyListTest, AcceptsNestingUpTo256Levels) {
  Owned<CFPropertyListRef> xml = Read(NestedXml(256));
  EXPECT_EQ(Depth(xml.get()), 256);
  Owned<CFPropertyListRef> binary = Read(NestedBinary(256));
  EXPECT_EQ(Depth(binary.get()), 256);
  // Objects used twice are legal as long as the expansion stays moderate: 12 stored arrays unfold
  // to 1 + 2 + 4 + ... + 2048 = 4095.
  Owned<CFPropertyListRef> shared = Read(NestedBinary(12, true));
  EXPECT_EQ(Depth(shared.get()), 12);
}

TEST(CFPropertyListTest, RefusesInputThatIsNotAPropertyListWithoutCrashing) {
  // The 257-level cases sit one past the accepted limit, and the far deeper ones would exhaust the
  // stack of a reader that recursed before checking. The doubled list is only 552 bytes long, so
  // input size alone says nothing about the cost of expanding it.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a list", "garbage"},
      {"cut off XML", "<plist><dict><key>a</key><string>b</str"},
      {"text that is not UTF-8", "<plist><string>a\xFF</string></plist>"},
      {"key that is not UTF-8", "<plist><dict><key>\xC0\x80</key><true/></dict></plist>"},
      {"XML 257 levels deep", NestedXml(257)},
      {"XML 200000 levels deep", NestedXml(200000)},
      {"binary with a broken trailer", "bplist00" + std::string(40, '\xFF')},
      {"binary 257 levels deep", NestedBinary(257)},
      {"binary 100000 levels deep", NestedBinary(100000)},
      {"binary array holding itself", NestedBinary(1, false, true)},
      {"binary that expands to 2^40 objects", NestedBinary(40, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFIndex code = 0;
    EXPECT_FALSE(Read(c.bytes, &code));
    EXPECT_EQ(code, kCFPropertyListReadCorruptError);
  }
}

// The check on the stream matters: a missing file would yield an empty string, which is itself
// refused as corrupt, and the tests expecting a refusal would pass without their data.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TLM_CF_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parsing library fails an assertion, which ends the process, when it copies out a text
// holding a zero byte. Found by fuzzing (the "fuzz-" files); the others are the smallest lists
// that show it.
TEST(CFPropertyListTest, ZeroBytesInBinaryTextsNeverEndTheProcess) {
  // An ASCII text ends at its zero byte ("va\0sq" reads as "va").
  Owned<CFPropertyListRef> ascii = Read(Fixture("value-zero-ascii.bplist"));
  ASSERT_TRUE(ascii);
  auto name = static_cast<CFStringRef>(
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(ascii.get()), CFSTR("Name")));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(CFStringGetLength(name), 2);
  // A UTF-16 text with U+0000, a value's or a key's, cannot be had from the library, and XML
  // allows no zero byte: refused.
  for (const char* file :
       {"value-zero-utf16.bplist", "key-zero-utf16.bplist", "xml-key-zero.plist"}) {
    SCOPED_TRACE(file);
    CFIndex code = 0;
    EXPECT_FALSE(Read(Fixture(file), &code));
    EXPECT_EQ(code, kCFPropertyListReadCorruptError);
  }
  for (const char* file :
       {"fuzz-value-zero.bplist", "fuzz-key-zero.bplist", "fuzz-xml-zero.plist"}) {
    SCOPED_TRACE(file);
    CFIndex code = 0;
    EXPECT_FALSE(Read(Fixture(file), &code));
    EXPECT_EQ(code, kCFPropertyListReadCorruptError);
  }
}

TEST(CFPropertyListTest, RefusesToWriteWhatIsNotAPropertyList) {
  // Filled directly, because Set can only make string keys.
  Owned<CFMutableDictionaryRef> numberKey = NewDictionary();
  CFDictionarySetValue(numberKey.get(), Int(1).get(), Int(2).get());
  Owned<CFMutableArrayRef> holdsLoop = NewArray();
  CFArrayAppendValue(holdsLoop.get(), CFRunLoopGetCurrent());
  // The explicit length of 3 keeps the zero character; without it the text would end after "a".
  Owned<CFStringRef> zero = Str(std::string("a\0b", 3));
  Owned<CFMutableArrayRef> deep = NewArray();
  {
    // Borrowed pointer to the innermost array so far. Each new array must be appended before the
    // pointer moves on, since its holder goes away at the end of the round and only the parent's
    // reference keeps it alive. With the outer array, 300 rounds make 301 levels.
    CFMutableArrayRef at = deep.get();
    for (int i = 0; i < 300; ++i) {
      Owned<CFMutableArrayRef> next = NewArray();
      CFArrayAppendValue(at, next.get());
      at = next.get();
    }
  }
  struct Case {
    const char* name;
    CFTypeRef list;
    CFPropertyListFormat format;
  } cases[] = {
      {"dictionary with a number key", numberKey.get(), kCFPropertyListXMLFormat_v1_0},
      {"a run loop in an array", holdsLoop.get(), kCFPropertyListBinaryFormat_v1_0},
      {"text with a zero character", zero.get(), kCFPropertyListXMLFormat_v1_0},
      {"nested 301 levels", deep.get(), kCFPropertyListBinaryFormat_v1_0},
      {"the OpenStep format", Str("x").get(), kCFPropertyListOpenStepFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned<CFErrorRef> error;
    // The holder releases the data if a write succeeds against expectation.
    EXPECT_FALSE(
        Owned<CFDataRef>(CFPropertyListCreateData(nullptr, c.list, c.format, 0, error.out())));
    // Stops the test here, because the lines below use the error object.
    ASSERT_TRUE(error);
    EXPECT_EQ(CFErrorGetDomain(error.get()), kCFErrorDomainCocoa);
    EXPECT_FALSE(Text(Owned<CFStringRef>(CFErrorCopyDescription(error.get())).get()).empty());
  }
  // Without an error object the failure is only the NULL result.
  EXPECT_EQ(
      CFPropertyListCreateData(nullptr, numberKey.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr),
      nullptr);
}

TEST(CFPropertyListTest, ReadsFromAFileStream) {
  // A writable array and not a pointer to a literal, because mkstemp replaces the X characters in
  // place with the name it chose.
  char path[] = "/tmp/cfplistXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  Owned<CFDataRef> data = Write(EveryType(true).get(), kCFPropertyListBinaryFormat_v1_0);
  const std::string bytes = BytesOf(data.get());
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);

  Owned<CFURLRef> url(
      CFURLCreateWithFileSystemPath(nullptr, Str(path).get(), kCFURLPOSIXPathStyle, false));
  Owned<CFReadStreamRef> stream(CFReadStreamCreateWithFile(nullptr, url.get()));
  Owned<CFErrorRef> error;
  // A stream that has not been opened must give the stream error, not the corrupt-data one, even
  // though the file holds a valid list.
  EXPECT_FALSE(Owned<CFPropertyListRef>(
      CFPropertyListCreateWithStream(nullptr, stream.get(), 0, 0, nullptr, error.out())));
  ASSERT_TRUE(error);
  EXPECT_EQ(CFErrorGetCode(error.get()), kCFPropertyListReadStreamError);

  // The same stream is opened after the failed attempt, so that attempt must not have spoiled it.
  ASSERT_TRUE(CFReadStreamOpen(stream.get()));
  // A stream length of 0 means reading to the end of the stream.
  Owned<CFPropertyListRef> list(
      CFPropertyListCreateWithStream(nullptr, stream.get(), 0, 0, nullptr, nullptr));
  // Cleaning up before the result is checked keeps a failed read from leaving the temporary file
  // behind.
  CFReadStreamClose(stream.get());
  unlink(path);
  ASSERT_TRUE(list);
  // The sample is built afresh, so equality here rests on the contents and not on shared objects.
  // Fractional dates are included because the file is binary.
  EXPECT_TRUE(CFEqual(list.get(), EveryType(true).get()));
}

}  // namespace
