// Text forms of objects for people (CFCopyDescription).
#include <CoreFoundation/CoreFoundation.h>

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "object.h"

namespace {

// Builds a readable text for an object by recursion. CFCopyDescription starts Describe at depth 0,
// which picks a helper by type ID, and the helpers append to one shared output string. Arrays and
// dictionaries call Describe again for their contents one level deeper, with four spaces of
// indentation per level. Strings inside a container are quoted where needed, while a string at the
// top level is returned bare.
std::string TextOf(CFStringRef string) {
  if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) {
    return direct;
  }
  const CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string text(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(string, text.data(), size, kCFStringEncodingUTF8)) {
    return {};
  }
  // The buffer was sized for the longest possible encoding plus a terminator, so the unused tail
  // is cut off here.
  text.resize(text.find('\0'));
  return text;
}

// An empty string needs quotes to be visible at all. Bytes outside ASCII fail the ranges too, so
// "com.kv7.list" stays bare while "a b" or an accented word is quoted.
bool NeedsQuotes(const std::string& text) {
  if (text.empty()) {
    return true;
  }
  return std::any_of(text.begin(), text.end(), [](char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-' || c == '/' || c == ':';
    return !plain;
  });
}

// Escapes quotes, backslashes and newlines, which keeps a string on one line; other characters
// pass through unchanged.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Declared ahead because the container helpers and Describe call each other.
void Describe(CFTypeRef object, int depth, bool nested, std::string& out);

void DescribeDate(CFDateRef date, std::string& out) {
  // Rounding down drops the fraction in the same direction before and after 1970: -0.5 gives
  // 23:59:59 on the last day of 1969.
  const double seconds = std::floor(CFDateGetAbsoluteTime(date) + kCFAbsoluteTimeIntervalSince1970);
  const time_t when = static_cast<time_t>(seconds);
  struct tm parts {};
  // This placeholder remains when the instant cannot be split into calendar fields.
  char text[64] = "<date>";
  if (gmtime_r(&when, &parts) != nullptr) {
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S +0000", &parts);
  }
  out += text;
}

void DescribeNumber(CFNumberRef number, std::string& out) {
  char text[64];
  if (CFNumberIsFloatType(number)) {
    double value = 0;
    CFNumberGetValue(number, kCFNumberFloat64Type, &value);
    // 17 significant digits are enough to read back the same double; 2.5 prints as "2.5", but 0.1
    // as "0.10000000000000001".
    std::snprintf(text, sizeof(text), "%.17g", value);
  } else {
    int64_t value = 0;
    CFNumberGetValue(number, kCFNumberSInt64Type, &value);
    std::snprintf(text, sizeof(text), "%" PRId64, value);
  }
  out += text;
}

void DescribeData(CFDataRef data, std::string& out) {
  const CFIndex length = CFDataGetLength(data);
  const UInt8* bytes = CFDataGetBytePtr(data);
  out += "{length = " + std::to_string(length) + ", bytes = 0x";
  static const char kHex[] = "0123456789abcdef";
  // At most 24 bytes are shown, high half first, so 0x01 0xab gives "01ab". For 30 bytes that is
  // 48 digits and "...", with the full length still stated in front.
  for (CFIndex i = 0; i < std::min<CFIndex>(length, 24); ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  if (length > 24) {
    out += "...";
  }
  out += "}";
}

void DescribeArray(CFArrayRef array, int depth, std::string& out) {
  const std::string indent(static_cast<size_t>(depth + 1) * 4, ' ');
  const CFIndex count = CFArrayGetCount(array);
  out += "(";
  for (CFIndex i = 0; i < count; ++i) {
    out += "\n" + indent;
    Describe(CFArrayGetValueAtIndex(array, i), depth + 1, true, out);
    if (i + 1 < count) {
      out += ",";
    }
  }
  // The closing bracket lines up with the level of the array itself, one step left of its
  // elements. An empty array stays on one line as "()".
  out += count > 0 ? "\n" + std::string(static_cast<size_t>(depth) * 4, ' ') + ")" : ")";
}

void DescribeDictionary(CFDictionaryRef dictionary, int depth, std::string& out) {
  const CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count));
  std::vector<const void*> values(static_cast<size_t>(count));
  // The pointers are borrowed, so the dictionary has to stay unchanged until its values have been
  // described.
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  std::vector<std::pair<std::string, const void*>> entries;
  entries.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string key;
    Describe(keys[i], depth + 1, true, key);
    entries.emplace_back(std::move(key), values[i]);
  }
  // Sorting by the described key makes the output independent of insertion order. Quoted keys come
  // before those starting with a letter or digit, and keys with the same text, such as the number
  // 1 and the string "1", may come in either order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string indent(static_cast<size_t>(depth + 1) * 4, ' ');
  out += "{";
  for (const auto& [key, value] : entries) {
    out += "\n" + indent + key + " = ";
    Describe(value, depth + 1, true, out);
    out += ";";
  }
  out += count > 0 ? "\n" + std::string(static_cast<size_t>(depth) * 4, ' ') + "}" : "}";
}

void Describe(CFTypeRef object, int depth, bool nested, std::string& out) {
  const CFTypeID type = CFGetTypeID(object);
  if (type == CFStringGetTypeID()) {
    const std::string text = TextOf(static_cast<CFStringRef>(object));
    out += nested && NeedsQuotes(text) ? Quoted(text) : text;
  } else if (type == CFNumberGetTypeID()) {
    DescribeNumber(static_cast<CFNumberRef>(object), out);
  } else if (type == CFBooleanGetTypeID()) {
    out += CFBooleanGetValue(static_cast<CFBooleanRef>(object)) ? "true" : "false";
  } else if (type == CFDateGetTypeID()) {
    DescribeDate(static_cast<CFDateRef>(object), out);
  } else if (type == CFDataGetTypeID()) {
    DescribeData(static_cast<CFDataRef>(object), out);
  } else if (type == CFArrayGetTypeID()) {
    DescribeArray(static_cast<CFArrayRef>(object), depth, out);
  } else if (type == CFDictionaryGetTypeID()) {
    DescribeDictionary(static_cast<CFDictionaryRef>(object), depth, out);
  } else {
    // Types without a text form of their own, such as URLs, show their numeric type ID.
    out += "<type " + std::to_string(type) + ">";
  }
}

}  // namespace

// The caller owns the returned string. A null object is fatal and gives no empty text.
CFStringRef CFCopyDescription(CFTypeRef object) {
  if (object == nullptr) {
    cf::Fatal(__func__, "null object");
  }
  std::string text;
  Describe(object, 0, false, text);
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}
