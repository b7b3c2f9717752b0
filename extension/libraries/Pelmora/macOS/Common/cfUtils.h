// Owners of platform objects and conversions between the platform's text and the module's.
//
// Contract:
//  1. CFRef<T> owns one reference of a "Create" or "Copy" result and releases it once;
//     CFShared<T> shares one among copies.
//  2. The conversions never fail loudly: a text that the platform cannot hold (not valid UTF-8)
//     gives a null reference, and an object that is not a string gives none.
//  3. Any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/uniqueAny.h"

namespace Pelmora {

template <typename T>
using CFRef = quelt::unique_any_t<
    quelt::unique_storage<quelt::unique_storage_policy<T, decltype(&CFRelease), CFRelease>>>;
// A reference shared by copies of a value; released with the last copy.
template <typename T>
using CFShared = quelt::shared_any_t<
    quelt::unique_storage<quelt::unique_storage_policy<T, decltype(&CFRelease), CFRelease>>>;

// A new platform string holding the UTF-8 text; null when the text is not valid UTF-8.
CFRef<CFStringRef> makeCFString(std::string_view text);
// The UTF-8 text of a platform string; none for null or for an object of another type.
std::optional<std::string> stringFrom(CFTypeRef object);
// The value under a text key of a platform dictionary (not retained), or null.
CFTypeRef dictionaryValue(CFDictionaryRef dictionary, std::string_view key);
// A property list read from bytes of any format; null on failure, with the error when asked.
CFRef<CFPropertyListRef> propertyListFrom(std::string_view bytes, CFOptionFlags options,
                                          CFPropertyListFormat* format = nullptr,
                                          CFRef<CFErrorRef>* error = nullptr);
// The text form of an error for a log line.
std::string describe(CFErrorRef error);

// Whether the object is a dictionary whose keys are all strings.
bool isTextKeyedDictionary(CFTypeRef object);

// The pairs of a dictionary whose keys and values are all strings; none for anything else.
std::optional<std::map<std::string, std::string>> textDictionary(CFTypeRef object);

// A file-system path (or name) as a property-list value: a string when it is valid UTF-8, else
// data holding its bytes. File names are bytes, and a name that is not UTF-8 must neither be
// lost nor keep a list of names from being written; lists that hold only strings read as ever.
CFRef<CFTypeRef> pathObject(std::string_view path);
// The path of such a value: a string's text or data's bytes; none for any other object.
std::optional<std::string> pathFrom(CFTypeRef object);

// The bytes of a property list in the binary format; none when it holds something that is not
// a property-list value.
std::optional<std::string> binaryPropertyList(CFPropertyListRef list);

// Property values read as the callers need them; none for null, for an object of another type
// and for a number that the type cannot hold exactly (a fraction, a value out of range).
// Booleans are not numbers.
std::optional<int64_t> integerFrom(CFTypeRef object);
std::optional<uint64_t> unsignedFrom(CFTypeRef object);
std::optional<double> doubleFrom(CFTypeRef object);
std::optional<bool> booleanFrom(CFTypeRef object);
// The object when it is a dictionary, else null.
CFDictionaryRef dictionaryFrom(CFTypeRef object);
// The platform's text form of any object, for a log line.
std::string descriptionOf(CFTypeRef object);
// The JSON text of a property-list object (dictionaries with text keys, arrays, texts, numbers,
// booleans), pretty-printed when asked; none for anything JSON cannot hold (data, dates, a
// number that is not finite).
std::optional<std::string> jsonText(CFTypeRef object, bool pretty);

}  // namespace Pelmora
