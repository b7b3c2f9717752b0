// Loading TOML configuration documents (see fileLoad.h for the key mapping).
//
// A syntax error fails the load with the TOML parser's description of it as
// the one message (without a file name: the caller knows the file). Members
// come in ascending byte order of their names; inline tables are tables.
//
// Values: integers → Int64, floats → Double, booleans → Bool, text → String,
// arrays → Array. A date becomes the text year-month-day (the year with at
// least four digits, month and day with two); a time or a date-time becomes
// the parser's own RFC 3339 text ("07:32:00", "1979-05-27T07:32:00Z"). An
// array of tables ([[name]] blocks) cannot be a value: it is skipped with the
// warning "Failed to convert value for key name".
#pragma once

#include <filesystem>
#include <string>

#include "config/fileLoad.h"

namespace quelt::config {

FileLoadOutcome LoadTomlFile(const std::filesystem::path& path);
FileLoadOutcome LoadTomlData(const std::string& text);

}  // namespace quelt::config
