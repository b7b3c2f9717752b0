// Loading JSON configuration documents (see fileLoad.h for the key mapping).
//
// Parsing is strict: comments are refused, as is a number beyond the range of
// a double; the parser's own error text (with line and column) is the one
// message. Members come in ascending byte order of their names, so of two
// names that differ only in case the lower-case one replaces the value and
// the upper-case spelling stays.
//
// Values: null → None, true/false → Bool, a negative integer → Int64, zero or
// positive → Uint64, other numbers → Double, text → String, arrays → Array
// (an array holding an object fails as a whole). A root that is not an object
// fails with "Document root is not a valid JSON Object".
#pragma once

#include <filesystem>
#include <string>

#include "config/fileLoad.h"

namespace quelt::config {

FileLoadOutcome LoadJsonFile(const std::filesystem::path& path);
FileLoadOutcome LoadJsonData(const std::string& text);

}  // namespace quelt::config
