/*
 * Strings are stored as valid UTF-8 together with their length in UTF-16 units. The two creation
 * calls funnel through Create, which checks the encoding, and then cf::MakeString, which refuses
 * malformed UTF-8, so the readers can hand out the stored bytes without converting them. UTF-8 and
 * ASCII are the supported encodings, and ASCII works only for text that is pure ASCII. Constant
 * strings skip Create and share one table guarded by a lock.
 */
#include <CoreFoundation/CFString.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "object.h"

namespace cf {

// Returns null for malformed UTF-8. The check must come before the move, which gives the bytes
// away, and it also yields the unit count that CFStringGetLength later returns without a scan.
CFStringRef MakeString(std::string utf8) {
  CFIndex units = 0;
  if (!ValidUtf8(utf8, &units)) {
    return nullptr;
  }
  return new __CFString(std::move(utf8), units);
}

}  // namespace cf

namespace {

bool SupportedEncoding(CFStringEncoding encoding) {
  return encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingASCII;
}

bool IsAscii(const std::string& text) {
  for (char c : text) {
    // Plain char may be signed: byte 0xC3 would then be -61 and pass as ASCII without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

CFStringRef Create(std::string bytes, CFStringEncoding encoding) {
  if (!SupportedEncoding(encoding) || (encoding == kCFStringEncodingASCII && !IsAscii(bytes))) {
    return nullptr;
  }
  return cf::MakeString(std::move(bytes));
}

}  // namespace

extern "C" {

CFTypeID CFStringGetTypeID(void) {
  return cf::kStringTypeID;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cString,
                                      CFStringEncoding encoding) {
  if (cString == nullptr) {
    cf::Fatal(__func__, "null text");
  }
  return Create(std::string(cString), encoding);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation) {
  if (numBytes < 0 || (bytes == nullptr && numBytes > 0)) {
    cf::Fatal(__func__, "bad byte range");
  }
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(numBytes));
  // The external form of UTF-8 may start with a byte-order mark, which is not part of the text.
  if (isExternalRepresentation && encoding == kCFStringEncodingUTF8 &&
      text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text.erase(0, 3);
  }
  return Create(std::move(text), encoding);
}

CFIndex CFStringGetLength(CFStringRef string) {
  return cf::Cast<__CFString>(string, __func__)->m_utf16Length;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0 || !SupportedEncoding(encoding)) {
    return kCFNotFound;
  }
  if (encoding == kCFStringEncodingASCII) {
    return length;
  }
  // One UTF-16 unit takes at most 3 UTF-8 bytes; a surrogate pair (2 units) takes 4.
  if (length > (CFIndex{1} << 60)) {
    return kCFNotFound;
  }
  return length * 3;
}

// On failure the buffer is left untouched. The size must leave room for the terminator, so a
// 5-byte text needs bufferSize 6.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  const std::string& text = cf::Cast<__CFString>(string, __func__)->m_utf8;
  if (buffer == nullptr || bufferSize <= 0 || !SupportedEncoding(encoding) ||
      (encoding == kCFStringEncodingASCII && !IsAscii(text)) ||
      text.size() >= static_cast<size_t>(bufferSize)) {
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

// The pointer refers to the string's own storage, so it must not be used after the string is
// freed.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  const std::string& text = cf::Cast<__CFString>(string, __func__)->m_utf8;
  if (encoding == kCFStringEncodingUTF8 || (encoding == kCFStringEncodingASCII && IsAscii(text))) {
    return text.c_str();
  }
  return nullptr;
}

CFStringRef __CFStringMakeConstantString(const char* cString) {
  if (cString == nullptr) {
    cf::Fatal(__func__, "null text");
  }
  // Constants live for the whole process, also for code that runs during exit: the table is
  // never destroyed.
  static std::mutex* lock = new std::mutex;
  static auto* table = new std::unordered_map<std::string, CFStringRef>;
  // Held from lookup to insertion, so two threads asking for the same text get the same object.
  std::lock_guard guard(*lock);
  auto it = table->find(cString);
  if (it != table->end()) {
    return it->second;
  }
  CFStringRef made = cf::MakeString(cString);
  if (made == nullptr) {
    cf::Fatal(__func__, "text is not valid UTF-8");
  }
  // Marked before it enters the table, so no other caller can get it unmarked.
  const_cast<__CFString*>(made)->MakeConstant();
  table->emplace(cString, made);
  return made;
}

}  // extern "C"
