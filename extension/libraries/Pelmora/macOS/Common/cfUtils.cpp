#include "Common/cfUtils.h"

#include <vector>

namespace Pelmora {

CFRef<CFStringRef> makeCFString(std::string_view text) {
  return CFRef<CFStringRef>(CFStringCreateWithBytes(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

std::optional<std::string> stringFrom(CFTypeRef object) {
  if (object == nullptr || CFGetTypeID(object) != CFStringGetTypeID()) {
    return std::nullopt;
  }
  auto string = static_cast<CFStringRef>(object);
  if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) {
    return std::string(direct);
  }
  const CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<size_t>(size));
  if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  return std::string(buffer.data());
}

CFTypeRef dictionaryValue(CFDictionaryRef dictionary, std::string_view key) {
  if (dictionary == nullptr) {
    return nullptr;
  }
  CFRef<CFStringRef> name = makeCFString(key);
  if (!name) {
    return nullptr;
  }
  return CFDictionaryGetValue(dictionary, name.get());
}

CFRef<CFPropertyListRef> propertyListFrom(std::string_view bytes, CFOptionFlags options,
                                          CFPropertyListFormat* format,
                                          CFRef<CFErrorRef>* error) {
  CFRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                     reinterpret_cast<const UInt8*>(bytes.data()),
                                     static_cast<CFIndex>(bytes.size())));
  CFErrorRef failure = nullptr;
  CFRef<CFPropertyListRef> list(
      CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), options, format, &failure));
  CFRef<CFErrorRef> owned(failure);
  if (error != nullptr) {
    *error = std::move(owned);
  }
  return list;
}

std::string describe(CFErrorRef error) {
  if (error == nullptr) {
    return "Unknown Error";
  }
  CFRef<CFStringRef> description(CFErrorCopyDescription(error));
  return stringFrom(description.get()).value_or("Unknown Error");
}

bool isTextKeyedDictionary(CFTypeRef object) {
  if (object == nullptr || CFGetTypeID(object) != CFDictionaryGetTypeID()) {
    return false;
  }
  auto dictionary = static_cast<CFDictionaryRef>(object);
  const CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
  for (const void* key : keys) {
    if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID()) {
      return false;
    }
  }
  return true;
}

std::optional<std::map<std::string, std::string>> textDictionary(CFTypeRef object) {
  if (object == nullptr || CFGetTypeID(object) != CFDictionaryGetTypeID()) {
    return std::nullopt;
  }
  auto dictionary = static_cast<CFDictionaryRef>(object);
  const CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count));
  std::vector<const void*> values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  std::map<std::string, std::string> pairs;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::optional<std::string> key = stringFrom(keys[i]);
    std::optional<std::string> value = stringFrom(values[i]);
    if (!key || !value) {
      return std::nullopt;
    }
    pairs.emplace(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::optional<std::string> binaryPropertyList(CFPropertyListRef list) {
  CFRef<CFDataRef> data(CFPropertyListCreateData(kCFAllocatorDefault, list,
                                                 kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!data) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                     static_cast<size_t>(CFDataGetLength(data.get())));
}

}  // namespace Pelmora
