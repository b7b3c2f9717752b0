/*
 * Converts between Core Foundation objects and the module's own strings, numbers, maps and JSON.
 * Every reader checks the object's type id before it casts, so a null or a wrong type ends in an
 * empty result and not in a bad cast. Objects that a function creates are held in a CFRef until it
 * returns, while those taken out of a dictionary or array are borrowed from their container.
 * stringFrom is the base of most text readers, and jsonValue walks whole trees for jsonText.
 */
#include "Common/cfUtils.h"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

namespace Pelmora {

// The size is passed along, so `text` needs no terminator. The false says that the bytes are not
// an external form that may start with a byte order mark.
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
  // A null here does not mean failure, only that the string has no UTF-8 buffer to lend; the copy
  // below then decides.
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
  // The result is borrowed from the dictionary: a caller that needs it longer than the dictionary
  // lives must retain it. A missing key gives null, just like a key that is not valid UTF-8.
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
  // The error is owned before anyone asks for it, so it is released even when the caller passed no
  // `error`. On success an asking caller's old value is replaced by an empty reference.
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
  // The platform fills this array without a bound of its own, so it must hold exactly `count`
  // slots. The pointers are borrowed. An empty dictionary passes, as no key breaks the rule.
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
  // keys[i] and values[i] belong together. One pair that is not text rejects the whole dictionary,
  // so a caller never gets part of it; an empty dictionary gives an empty map, not none.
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

CFRef<CFTypeRef> pathObject(std::string_view path) {
  if (CFRef<CFStringRef> text = makeCFString(path)) {
    // release() hands the one reference over to the new owner; with get() both owners would
    // release it. A path such as "a\xFF" makes no string and becomes two bytes of data below.
    return CFRef<CFTypeRef>(text.release());
  }
  return CFRef<CFTypeRef>(CFDataCreate(kCFAllocatorDefault,
                                       reinterpret_cast<const UInt8*>(path.data()),
                                       static_cast<CFIndex>(path.size())));
}

// The inverse of pathObject: data is given back byte for byte, with no UTF-8 check, and everything
// else is left to stringFrom.
std::optional<std::string> pathFrom(CFTypeRef object) {
  if (object != nullptr && CFGetTypeID(object) == CFDataGetTypeID()) {
    auto data = static_cast<CFDataRef>(object);
    const CFIndex length = CFDataGetLength(data);
    // Empty data is an empty path, which differs from the none given for an object of another
    // type.
    if (length <= 0) {
      return std::string();
    }
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<size_t>(length));
  }
  return stringFrom(object);
}

std::optional<std::string> binaryPropertyList(CFPropertyListRef list) {
  CFRef<CFDataRef> data(CFPropertyListCreateData(kCFAllocatorDefault, list,
                                                 kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!data) {
    return std::nullopt;
  }
  // The binary format contains NUL bytes, so the result must be handled by its size and never as a
  // C string.
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                     static_cast<size_t>(CFDataGetLength(data.get())));
}

}  // namespace Pelmora

namespace Pelmora {

namespace {

bool isNumber(CFTypeRef object) {
  return object != nullptr && CFGetTypeID(object) == CFNumberGetTypeID();
}

// Converts depth first. A none from any element or key passes up through every level, so the
// result is the complete tree or nothing. The root has depth 0, so depth 64 is still converted and
// depth 65 gives none, which bounds the recursion.
std::optional<nlohmann::json> jsonValue(CFTypeRef object, int depth) {
  constexpr int kMaxDepth = 64;
  if (object == nullptr || depth > kMaxDepth) {
    return std::nullopt;
  }
  const CFTypeID type = CFGetTypeID(object);
  if (type == CFStringGetTypeID()) {
    std::optional<std::string> text = stringFrom(object);
    return text ? std::optional<nlohmann::json>(std::move(*text)) : std::nullopt;
  }
  if (type == CFBooleanGetTypeID()) {
    // The comparison makes this a C++ bool; the platform's Boolean is an integer type and would
    // come out as 1 or 0 in the JSON.
    return nlohmann::json(CFBooleanGetValue(static_cast<CFBooleanRef>(object)) != 0);
  }
  if (type == CFNumberGetTypeID()) {
    auto number = static_cast<CFNumberRef>(object);
    if (!CFNumberIsFloatType(number)) {
      int64_t whole = 0;
      CFNumberGetValue(number, kCFNumberSInt64Type, &whole);
      return nlohmann::json(whole);
    }
    double real = 0;
    CFNumberGetValue(number, kCFNumberFloat64Type, &real);
    // JSON has no form for NaN or infinity, and the library would silently write null for them.
    if (!std::isfinite(real)) {
      return std::nullopt;
    }
    return nlohmann::json(real);
  }
  if (type == CFArrayGetTypeID()) {
    auto array = static_cast<CFArrayRef>(object);
    nlohmann::json list = nlohmann::json::array();
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      std::optional<nlohmann::json> element = jsonValue(CFArrayGetValueAtIndex(array, i), depth + 1);
      if (!element) {
        return std::nullopt;
      }
      list.push_back(std::move(*element));
    }
    return list;
  }
  if (type == CFDictionaryGetTypeID()) {
    auto dictionary = static_cast<CFDictionaryRef>(object);
    const CFIndex count = CFDictionaryGetCount(dictionary);
    std::vector<const void*> keys(static_cast<size_t>(count));
    std::vector<const void*> values(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    // The JSON object keeps its keys sorted, so the output does not depend on the order in which
    // the dictionary lists them.
    nlohmann::json map = nlohmann::json::object();
    for (size_t i = 0; i < keys.size(); ++i) {
      std::optional<std::string> key = stringFrom(keys[i]);
      std::optional<nlohmann::json> value = jsonValue(values[i], depth + 1);
      if (!key || !value) {
        return std::nullopt;
      }
      map[*key] = std::move(*value);
    }
    return map;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> integerFrom(CFTypeRef object) {
  if (!isNumber(object)) {
    return std::nullopt;
  }
  int64_t value = 0;
  // The call reports false when the conversion loses something, so 2.5 gives none and not 2.
  if (!CFNumberGetValue(static_cast<CFNumberRef>(object), kCFNumberSInt64Type, &value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> unsignedFrom(CFTypeRef object) {
  const std::optional<int64_t> value = integerFrom(object);
  // Since the value comes through integerFrom, the largest result is the maximum of int64_t;
  // larger numbers give none.
  if (!value || *value < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(*value);
}

std::optional<double> doubleFrom(CFTypeRef object) {
  if (!isNumber(object)) {
    return std::nullopt;
  }
  double value = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(object), kCFNumberFloat64Type, &value);
  return value;
}

std::optional<bool> booleanFrom(CFTypeRef object) {
  if (object == nullptr || CFGetTypeID(object) != CFBooleanGetTypeID()) {
    return std::nullopt;
  }
  return CFBooleanGetValue(static_cast<CFBooleanRef>(object)) != 0;
}

// Only a checked cast: the result is the same object with no reference added, so it lives as long
// as the caller's `object`.
CFDictionaryRef dictionaryFrom(CFTypeRef object) {
  if (object == nullptr || CFGetTypeID(object) != CFDictionaryGetTypeID()) {
    return nullptr;
  }
  return static_cast<CFDictionaryRef>(object);
}

std::string descriptionOf(CFTypeRef object) {
  if (object == nullptr) {
    return "(null)";
  }
  CFRef<CFStringRef> description(CFCopyDescription(object));
  // An object without a readable description gives empty text, which keeps it apart from "(null)"
  // for a null object.
  return stringFrom(description.get()).value_or("");
}

std::optional<std::string> jsonText(CFTypeRef object, bool pretty) {
  std::optional<nlohmann::json> value = jsonValue(object, 0);
  if (!value) {
    return std::nullopt;
  }
  // An indent of -1 puts everything on one line, 2 breaks and indents it. The false keeps
  // characters outside ASCII as UTF-8 and not as escapes, and `replace` stops dump from throwing
  // on ill-formed text.
  return value->dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Pelmora
