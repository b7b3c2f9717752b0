// Reading and replacing the settings files the tool edits.
//
// The daemon watches its files and re-reads them on every change, and the legacy product's file
// lies in a folder that root does not own, so every file is handled the same careful way:
//  1. Opening: the file's own name is never followed as a symbolic link, only a regular file is
//     read (a FIFO or a device is refused without waiting on it), and at most
//     kMaxSettingsFileSize bytes are accepted. A file that breaks one of these rules is treated
//     like one that does not parse.
//  2. A change holds an exclusive flock on the file's folder (its open descriptor) from before
//     the read until after the rename, so two runs of the tool at once never lose one
//     another's change; no lock file is left beside the settings. Changes of other files in
//     the same folder wait for each other too. The wait for the lock is bounded
//     (kSettingsLockWait).
//  3. The new content is written to a temporary file ".<name>.tmp-<random>" in the same folder
//     (created O_EXCL|O_NOFOLLOW, so nothing already there is followed or reused), flushed to
//     disk, given the old file's owner and mode (a new file: mode 0644), renamed over the old
//     name, and the folder is flushed. A reader sees the old file or the whole new one, never a
//     part of it.
//  4. Any failure of the steps in 3 removes the temporary file, leaves the old file as it was and
//     gives TollvikStatus::FileSystemError.
//
// Everything here is synchronous and keeps no state between calls; nothing is logged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/expected.h"
#include "handleable.h"

namespace tollvik {

// The largest settings file read.
inline constexpr size_t kMaxSettingsFileSize = size_t{1} << 20;
// How long a change waits for another run of the tool to let go of the same file.
inline constexpr std::chrono::milliseconds kSettingsLockWait{10000};
// The mode of a settings file or folder that the tool creates.
inline constexpr mode_t kCreatedFileMode = 0644;
inline constexpr mode_t kCreatedFolderMode = 0755;

// The whole content of the file at `path` (rule 1), or none when it is missing or refused.
std::optional<std::string> ReadSettingsFile(const std::string& path);

// Makes the folder that holds `path`, and every missing folder above it, with mode 0755.
// Success when it exists already; FileSystemError when the file system refuses.
TollvikStatus MakeFolderOf(const std::string& path);

// What a change does when the file does not exist.
enum class MissingFile {
  Fail,   // FileUnavailable, and nothing at all is created
  Allow,  // the edit sees no content and the file is created (its folder must exist)
};

// Gives the new content of the file from its current content (none when it is missing), or a
// status that ends the change with nothing written.
using SettingsEdit =
    std::function<quelt::expected<std::string, TollvikStatus>(const std::optional<std::string>&)>;

// One change of the file at `path` by the rules above. Results: the edit's status when it gives
// one; FileUnavailable when the file (with MissingFile::Fail) or its folder is missing, or the
// file is refused or cannot be read; FileSystemError when the lock or the replacement fails;
// else Success.
TollvikStatus ChangeSettingsFile(const std::string& path, MissingFile missing,
                                 const SettingsEdit& edit);

}  // namespace tollvik
