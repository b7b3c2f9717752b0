// Conversions between CoreFoundation strings and UTF-8 text, and ASCII upper-casing.
//
// Stateless; any thread. Nothing is logged.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string_view>

#include "base/platformString.h"

namespace telemetry::macos {

// The UTF-8 text of the string; empty text for NULL or a string that does not convert.
quelt::PlatformString GetStringFromCFString(CFStringRef string);

// A new string the caller releases; NULL when `text` is not valid UTF-8.
CFStringRef CreateCFStringFromString(std::string_view text);

// ASCII 'a' to 'z' become upper case; every other byte stays as it is.
void StringToUpper(quelt::PlatformString& text);

}  // namespace telemetry::macos
