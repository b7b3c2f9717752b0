// What loading a configuration file gives: its values and the warnings met,
// or why it failed.
//
// A loader (LoadJsonFile, LoadTomlFile, LoadPlistFile and their ...Data twins)
// maps a document onto flat '/'-separated keys:
//  1. The root must be a table (a JSON object, a TOML table, a property-list
//     dictionary); it gets no entry of its own.
//  2. A member N of a table whose key is P gets the key P/N (normalised, so a
//     '/' inside N adds segments).
//  3. A member that is itself a table first gets an entry of its own: a Key
//     value holding the member's last segment, the table marker. Its members
//     follow, depth first, in the order the parsing library yields them.
//  4. Other members become one value each. A key equal to an earlier one
//     (keys compare without case) replaces its value and keeps the earlier
//     spelling.
//  5. A member whose name or value cannot be converted is skipped with a
//     warning; the load goes on. So is a value nested more than
//     kMaxLoadNesting levels deep, which would otherwise cost one stack frame
//     per level in every later copy and dump.
//  6. Values carry no source storage.
//
// Failures:
//  - the file cannot be opened: code 17 of the generic category, no message;
//  - the file is larger than kMaxConfigFileSize: rejected as content below;
//  - the content is rejected (syntax, root of the wrong kind): code 0 of the
//    system category and exactly one message.
// An allocation failure while mapping passes on to the caller as an exception.
//
// Loaders are pure functions of their input and never log; they may run on
// any number of threads at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "config/key.h"
#include "config/value.h"

namespace quelt::config {

// Tables and arrays deeper than this, counted from the root's members, are
// skipped with the conversion warning.
inline constexpr std::size_t kMaxLoadNesting = 256;

// The largest configuration file read, in bytes. A larger one is refused
// whole, as rejected content with one message: what it would cost to map
// (hundreds of bytes per key) is far beyond what any setting needs.
inline constexpr std::size_t kMaxConfigFileSize = 1 << 20;

// One warning or error met while loading, as shown to people.
struct FileLoadMessage {
  FileLoadMessage() = default;
  explicit FileLoadMessage(PlatformString text) : text(std::move(text)) {}

  PlatformString text;

  friend bool operator==(const FileLoadMessage&, const FileLoadMessage&) = default;
};

using FileLoadMessages = std::vector<FileLoadMessage>;

struct FileLoadResult {
  std::unordered_map<Key, Value> values;
  // One per skipped part of the file, in the order met.
  FileLoadMessages warnings;
};

struct FileLoadError {
  FileLoadError() = default;
  FileLoadError(std::error_code code, FileLoadMessages messages)
      : code(code), messages(std::move(messages)) {}
  // Content rejected: code 0 and this one message.
  explicit FileLoadError(FileLoadMessage message)
      : code(0, std::system_category()), messages{std::move(message)} {}

  // Non-zero: the file could not be opened. Zero: its content was rejected.
  std::error_code code;
  // Empty when the file could not be opened; one message otherwise.
  FileLoadMessages messages;
};

using FileLoadOutcome = expected<FileLoadResult, FileLoadError>;

// The failure of a file that cannot be opened.
FileLoadError FileOpenFailure();

namespace detail {

// Reads the whole of a regular file. The file is opened without blocking and
// must be a regular file: a FIFO or a device, whose reads could wait forever,
// fails with EINVAL and a folder with EISDIR; one larger than
// kMaxConfigFileSize with EFBIG. Other errors are the system's own (ENOENT,
// EACCES, EMFILE, ...).
expected<std::string, std::error_code> ReadConfigFile(const std::string& path);

// Reads the file (ReadConfigFile) and maps its text with `loadData`; a file
// that cannot be read gives FileOpenFailure.
FileLoadOutcome LoadWholeFile(const std::filesystem::path& path,
                              FileLoadOutcome (*loadData)(const std::string&));

// Opens and closes the file as ReadConfigFile would, without reading it.
expected<void, std::error_code> CheckConfigFileOpens(const std::string& path);

// The warning texts shared by the formats.
PlatformString InvalidKeyWarning(std::string_view name);
PlatformString ConversionWarning(const Key& key);

// Stores `value` under `key`: inserts, or replaces the value of an equal key
// keeping that key's spelling.
void StoreValue(std::unordered_map<Key, Value>& values, const Key& key, Value value);

}  // namespace detail

}  // namespace quelt::config
