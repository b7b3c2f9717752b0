/*
 * Reads a property list from a file or from text in memory and flattens it into a map from key
 * paths to values. Both loaders parse with Core Foundation and hand the root to the same walk, in
 * which dictionaries extend the key path and arrays become single values. Trouble with one entry
 * adds a warning and the walk goes on; only an unreadable list or a root that is not a dictionary
 * fails the whole load. Owned Core Foundation objects sit in a wrapper that releases them on every
 * return path.
 */
#include "config/plistLoad.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "base/uniqueAny.h"
#include "config/error.h"

namespace quelt::macos {

// Returns an empty string for null and also when the conversion fails, so a caller cannot tell
// these from an empty text.
std::string GetStringFromCFString(CFStringRef string) {
  if (string == nullptr) {
    return {};
  }
  // A shortcut without a copy buffer. Core Foundation may return null here even for a valid
  // string, so null leads to the copy below and is not an error.
  if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) {
    return std::string(direct);
  }
  // Worst-case size plus one byte for the terminator: 10 UTF-16 units need at most 30 bytes in
  // UTF-8, so 31 are reserved.
  const CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(size)]);
  if (!CFStringGetCString(string, buffer.get(), size, kCFStringEncodingUTF8)) {
    return {};
  }
  return std::string(buffer.get());
}

}  // namespace quelt::macos

namespace quelt::config {

namespace {

using unique_cftype = unique_any_t<
    unique_storage<unique_storage_policy<CFTypeRef, decltype(&::CFRelease), ::CFRelease>>>;

bool IsA(CFTypeRef object, CFTypeID type) {
  return CFGetTypeID(object) == type;
}

// The text of a dictionary key; empty for a key that is not a string.
std::string KeyText(CFTypeRef key) {
  // Null is tested first because CFGetTypeID, called in IsA, needs a real object.
  if (key == nullptr || !IsA(key, CFStringGetTypeID())) {
    return {};
  }
  return macos::GetStringFromCFString(static_cast<CFStringRef>(key));
}

// Turns a date into text, with a short date and a medium time. The time zone is fixed to UTC, so
// the machine's zone does not shift the result, but the layout follows the current locale.
expected<Value, std::error_code> ConvertDate(CFDateRef date) {
  unique_cftype locale(CFLocaleCopyCurrent());
  if (!locale) {
    return unexpected<std::error_code>(Error::InvalidValueConversion);
  }
  unique_cftype formatter(
      CFDateFormatterCreate(kCFAllocatorDefault, static_cast<CFLocaleRef>(locale.get()),
                            kCFDateFormatterShortStyle, kCFDateFormatterMediumStyle));
  unique_cftype utc(CFTimeZoneCreateWithTimeIntervalFromGMT(kCFAllocatorDefault, 0));
  if (!formatter || !utc) {
    return unexpected<std::error_code>(Error::InvalidValueConversion);
  }
  // The wrapper holds a const pointer, while the formatter type is a mutable one; the cast only
  // bridges that.
  auto* dateFormatter = static_cast<CFDateFormatterRef>(const_cast<void*>(formatter.get()));
  CFDateFormatterSetProperty(dateFormatter, kCFDateFormatterTimeZone, utc.get());
  unique_cftype text(CFDateFormatterCreateStringWithDate(kCFAllocatorDefault, dateFormatter, date));
  if (!text) {
    return unexpected<std::error_code>(Error::InvalidValueConversion);
  }
  return Value(PlatformString(macos::GetStringFromCFString(static_cast<CFStringRef>(text.get()))));
}

expected<Value, std::error_code> ConvertPlistToValue(CFTypeRef object, std::size_t depth) {
  const CFTypeID type = CFGetTypeID(object);
  if (type == CFStringGetTypeID()) {
    return Value(PlatformString(macos::GetStringFromCFString(static_cast<CFStringRef>(object))));
  }
  if (type == CFNumberGetTypeID()) {
    auto number = static_cast<CFNumberRef>(object);
    // Integers are read as 64-bit integers and not through a double, which is exact only up to
    // 2^53: 9007199254740993 would become 9007199254740992.
    if (CFNumberIsFloatType(number)) {
      double value = 0;
      CFNumberGetValue(number, kCFNumberFloat64Type, &value);
      return Value(value);
    }
    std::int64_t value = 0;
    CFNumberGetValue(number, kCFNumberSInt64Type, &value);
    return Value(value);
  }
  if (type == CFBooleanGetTypeID()) {
    return Value(static_cast<bool>(CFBooleanGetValue(static_cast<CFBooleanRef>(object))));
  }
  if (type == CFDateGetTypeID()) {
    return ConvertDate(static_cast<CFDateRef>(object));
  }
  if (type == CFDataGetTypeID()) {
    auto data = static_cast<CFDataRef>(object);
    const UInt8* bytes = CFDataGetBytePtr(data);
    const auto length = static_cast<std::size_t>(CFDataGetLength(data));
    // For empty data the byte pointer is not used at all.
    return Value(length == 0 ? Binary() : Binary(bytes, bytes + length));
  }
  if (type == CFArrayGetTypeID()) {
    // Bounds the recursion. With a limit of 3, an array at depth 2 is converted with its elements
    // at depth 3, but an array at depth 3 is refused.
    if (depth >= kMaxLoadNesting) {
      return unexpected<std::error_code>(Error::InvalidValueConversion);
    }
    auto array = static_cast<CFArrayRef>(object);
    const CFIndex count = CFArrayGetCount(array);
    Array elements;
    elements.reserve(static_cast<std::size_t>(count));
    for (CFIndex i = 0; i < count; ++i) {
      // The array keeps ownership of its elements, so they are passed on without the releasing
      // wrapper.
      auto value = ConvertPlistToValue(CFArrayGetValueAtIndex(array, i), depth + 1);
      // One bad element fails the whole array, so a shortened list is never stored. The caller
      // then warns once, under the array's key.
      if (!value) {
        return value;
      }
      elements.push_back(std::move(*value));
    }
    return Value(std::move(elements));
  }
  // A dictionary inside an array, or a type no configuration uses.
  return unexpected<std::error_code>(Error::InvalidValueConversion);
}

// Lists the types ConvertPlistToValue handles. Other types are skipped without a warning, so a
// type added there must be added here too or it is silently ignored.
bool IsConvertible(CFTypeID type) {
  return type == CFStringGetTypeID() || type == CFNumberGetTypeID() ||
         type == CFBooleanGetTypeID() || type == CFDateGetTypeID() || type == CFDataGetTypeID() ||
         type == CFArrayGetTypeID();
}

// Declared ahead because this function and DeserialisePlist call each other for nested
// dictionaries.
void DeserialisePairs(FileLoadResult& result, const Key& parent, CFDictionaryRef dictionary,
                      std::size_t depth);

// Adds `object` under `key` with everything below it; `depth` is 1 for a
// member of the root.
void DeserialisePlist(FileLoadResult& result, const Key& key, CFTypeRef object, std::size_t depth) {
  const CFTypeID type = CFGetTypeID(object);
  if (type == CFDictionaryGetTypeID()) {
    if (depth > kMaxLoadNesting) {
      result.warnings.emplace_back(detail::ConversionWarning(key));
      return;
    }
    // The dictionary gets an entry of its own besides its members: {Server: {Port: 1}} gives
    // "Server", holding its leaf name, and "Server/Port", holding 1.
    detail::StoreValue(result.values, key, Value(key.LeafKey()));
    DeserialisePairs(result, key, static_cast<CFDictionaryRef>(object), depth + 1);
    return;
  }
  if (!IsConvertible(type)) {
    return;
  }
  auto value = ConvertPlistToValue(object, depth);
  if (!value) {
    result.warnings.emplace_back(detail::ConversionWarning(key));
    return;
  }
  detail::StoreValue(result.values, key, std::move(*value));
}

void DeserialisePairs(FileLoadResult& result, const Key& parent, CFDictionaryRef dictionary,
                      std::size_t depth) {
  // Keys and values are copied into two parallel arrays of borrowed pointers, which stay valid as
  // long as the dictionary does.
  const auto count = static_cast<std::size_t>(CFDictionaryGetCount(dictionary));
  std::vector<const void*> keys(count);
  std::vector<const void*> values(count);
  if (count > 0) {
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = KeyText(keys[i]);
    // Empty text stands for a key that is not a string, cannot be converted or is itself empty.
    // Only this pair is dropped.
    if (text.empty()) {
      result.warnings.emplace_back("Key is not valid utf-8");
      continue;
    }
    DeserialisePlist(result, parent / std::string_view(text), values[i], depth);
  }
}

// Expects a non-null root; both loaders check that before the call. Members of the root start at
// depth 1, with the empty key as parent.
FileLoadOutcome DeserialisePlist(CFTypeRef root) {
  if (!IsA(root, CFDictionaryGetTypeID())) {
    return unexpected(FileLoadError(FileLoadMessage("Document root is not a valid Plist Object")));
  }
  FileLoadResult result;
  DeserialisePairs(result, Key(), static_cast<CFDictionaryRef>(root), 1);
  return result;
}

FileLoadError Unreadable() {
  return FileLoadError(FileLoadMessage("CFPropertyListCreateWithData failed"));
}

}  // namespace

FileLoadOutcome LoadPlistFile(const std::filesystem::path& path) {
  const std::string text = path.string();
  // Proves that the file can be opened (and is a regular file, which a read
  // stream would not check); the stream below reads it.
  if (!detail::CheckConfigFileOpens(text)) {
    return unexpected(FileOpenFailure());
  }
  unique_cftype string(
      CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
  if (!string) {
    return unexpected(Unreadable());
  }
  unique_cftype url(CFURLCreateWithFileSystemPath(
      kCFAllocatorDefault, static_cast<CFStringRef>(string.get()), kCFURLPOSIXPathStyle, false));
  if (!url) {
    return unexpected(Unreadable());
  }
  unique_cftype stream(
      CFReadStreamCreateWithFile(kCFAllocatorDefault, static_cast<CFURLRef>(url.get())));
  if (!stream) {
    return unexpected(Unreadable());
  }
  auto* readStream = static_cast<CFReadStreamRef>(const_cast<void*>(stream.get()));
  if (!CFReadStreamOpen(readStream)) {
    // Gone or locked since the check above: as if it could not be opened.
    return unexpected(FileOpenFailure());
  }
  // The length 0 means reading to the end of the stream.
  unique_cftype list(CFPropertyListCreateWithStream(kCFAllocatorDefault, readStream, 0,
                                                    kCFPropertyListImmutable, nullptr, nullptr));
  // Closed before the result is checked, so that the failure path closes it as well.
  CFReadStreamClose(readStream);
  if (!list) {
    return unexpected(Unreadable());
  }
  return DeserialisePlist(list.get());
}

FileLoadOutcome LoadPlistData(const std::string& text) {
  unique_cftype data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                  static_cast<CFIndex>(text.size())));
  if (!data) {
    return unexpected(FileLoadError(FileLoadMessage("CFDataCreate failed")));
  }
  // Starts as null, so that after a successful parse the wrapper below has nothing to release; on
  // failure it takes over the error object handed back.
  CFErrorRef errorRef = nullptr;
  unique_cftype list(CFPropertyListCreateWithData(kCFAllocatorDefault,
                                                  static_cast<CFDataRef>(data.get()),
                                                  kCFPropertyListImmutable, nullptr, &errorRef));
  // Not examined: every unreadable list gives the same message.
  unique_cftype error(errorRef);
  if (!list) {
    return unexpected(Unreadable());
  }
  return DeserialisePlist(list.get());
}

}  // namespace quelt::config
