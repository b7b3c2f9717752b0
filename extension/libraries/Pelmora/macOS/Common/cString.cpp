/*
 * Turns text and platform property values into the bytes that go into records. One UTF-8 decoder
 * step, SequenceLength, carries both isValidUtf8 and validUtf8: each call measures one character
 * at the front of the view, and the caller cuts it off and goes on. toString picks a conversion by
 * the value's runtime type and lets data through only after isValidUtf8 has accepted it. There is
 * no shared state, and no call depends on an earlier one.
 */
#include "Common/cString.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Pelmora {

namespace {

// The length of the well-formed sequence at the start of `text`, or 0 when it is ill-formed.
size_t SequenceLength(std::string_view text) {
  // `text` must not be empty, as its first byte is read before any length check; both callers loop
  // only while bytes remain.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  size_t length = 0;
  // The range allowed for the second byte is narrowed for four leads. E0 needs A0 or more, or the
  // value would fit in two bytes; ED stops at 9F, as ED A0 80 would be the surrogate U+D800; F0
  // needs 90 or more; F4 stops at 8F, as F4 8F BF BF is U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

}  // namespace

char* makeCString(std::string_view text) {
  auto* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  if (buffer == nullptr) {
    std::abort();
  }
  if (!text.empty()) {
    std::memcpy(buffer, text.data(), text.size());
  }
  buffer[text.size()] = '\0';
  return buffer;
}

void copyCString(std::string_view text, char* destination, size_t length) {
  if (destination == nullptr || length == 0) {
    return;
  }
  // The clearing comes before the copy, so `text` must not point into `destination`.
  std::memset(destination, 0, length);
  const size_t count = text.size() < length ? text.size() : length - 1;
  if (count > 0) {
    std::memcpy(destination, text.data(), count);
  }
}

std::string toString(CFTypeRef value) {
  if (value == nullptr) {
    return {};
  }
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFStringGetTypeID()) {
    auto string = static_cast<CFStringRef>(value);
    // The direct pointer is only a shortcut: the platform may return null for a perfectly good
    // string, which then goes through the sized copy below.
    if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) {
      return direct;
    }
    const CFIndex size =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) {
      return {};
    }
    // The buffer was sized for the worst case, so it is cut back to the bytes really written.
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
  }
  if (type == CFBooleanGetTypeID()) {
    return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "1" : "0";
  }
  if (type == CFNumberGetTypeID()) {
    auto number = static_cast<CFNumberRef>(value);
    char text[64];
    std::to_chars_result written{};
    if (CFNumberIsFloatType(number)) {
      double real = 0;
      CFNumberGetValue(number, kCFNumberFloat64Type, &real);
      written = std::to_chars(text, text + sizeof(text), real);
    } else {
      int64_t whole = 0;
      CFNumberGetValue(number, kCFNumberSInt64Type, &whole);
      written = std::to_chars(text, text + sizeof(text), whole);
    }
    // to_chars writes no terminator, so the text is built from the range up to `written.ptr`.
    return written.ec == std::errc() ? std::string(text, written.ptr) : std::string();
  }
  if (type == CFDataGetTypeID()) {
    auto data = static_cast<CFDataRef>(value);
    std::string_view bytes(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                           static_cast<size_t>(CFDataGetLength(data)));
    // Registry texts are stored as C strings, with their terminator.
    while (!bytes.empty() && bytes.back() == '\0') {
      bytes.remove_suffix(1);
    }
    return isValidUtf8(bytes) ? std::string(bytes) : std::string();
  }
  return {};
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = SequenceLength(text);
    if (length == 0) {
      return false;
    }
    text.remove_prefix(length);
  }
  return true;
}

std::string validUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    const size_t length = SequenceLength(text);
    if (length == 0) {
      result.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so decoding resumes at the very next one: ED A0 80 gives three
      // replacement characters, not one.
      text.remove_prefix(1);
    } else {
      result.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return result;
}

}  // namespace Pelmora
