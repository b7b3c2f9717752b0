// Loading property-list configuration (XML or binary; see fileLoad.h for the
// key mapping).
//
// The root must be a dictionary ("Document root is not a valid Plist
// Object"); a list that cannot be read at all fails with
// "CFPropertyListCreateWithData failed". Dictionaries yield their pairs in no
// particular order. A key without text (empty, or not a string) is skipped
// with the warning "Key is not valid utf-8".
//
// Values: strings → String, floating-point numbers → Double, other numbers →
// Int64, booleans → Bool, data → Binary, arrays → Array. A date becomes text
// in the current locale's short date and medium time style, in UTC (under
// C.UTF-8: "01/02/06, 15:04:05"). Other types are skipped without a warning.
//
// Every CoreFoundation object made here is released on every path.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <filesystem>
#include <string>

#include "config/fileLoad.h"

namespace quelt::macos {

// The UTF-8 text of `string`; empty for null or a string without UTF-8 form.
std::string GetStringFromCFString(CFStringRef string);

}  // namespace quelt::macos

namespace quelt::config {

FileLoadOutcome LoadPlistFile(const std::filesystem::path& path);
FileLoadOutcome LoadPlistData(const std::string& text);

}  // namespace quelt::config
