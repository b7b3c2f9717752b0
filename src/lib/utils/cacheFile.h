// The cache files that the daemon (root) keeps in folders whose place a setting may choose: the
// folder made and checked, a file read bounded, a file replaced whole. This is the floor under
// trackers/trackerCommon/cacheFolder.h, which callers use; it has no words of its own for a
// refused folder.
//
// Contract:
//  1. OpenCacheFolder opens the folder at `path`, creating it first with every missing parent
//     when `create` is set: a new parent has mode 0755, a new folder itself 0700 (it holds what
//     root keeps of users' files), whoever makes it first. An existing folder keeps its mode. It
//     refuses a path that is not absolute or has a ".." component, a folder that is itself a
//     symbolic link, anything that is not a folder, and a folder that
//     the effective user does not own or that its group or others may write (any of them could
//     make root write where they choose). The checks are made on the opened folder (fstat), and
//     the file operations below work relative to it.
//  2. ReadCacheFile reads the regular file `name` of the folder, at most `maxBytes`: it refuses a
//     symbolic link, anything but a regular file, a file that the effective user does not own or
//     that others may write, a file with more than one name, and a larger file. A missing file is
//     Missing, not an error.
//  3. ReplaceCacheFile writes `content` into a new temporary file beside `name` (mode `mode`),
//     flushes it to disk and renames it over `name`: a reader sees the old file or the new one,
//     never a part. On failure the old file stays and the temporary one is removed.
//  4. None throws or logs; `why` tells a failure in words. Any thread; the caller serialises
//     writers of one file.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/uniqueAny.h"

namespace telemetry {

using UniqueFd = quelt::unique_any_t<
    quelt::unique_storage<quelt::unique_storage_policy<int, decltype(&::close), ::close, int, -1>>>;

enum class CacheFolderStatus {
  Ready,
  NotAbsolute,
  NotAFolder,
  Link,
  NotOwned,
  Writable,
  CreateFailed,
  OpenFailed,
};

CacheFolderStatus OpenCacheFolder(const std::string& path, bool create, UniqueFd& folder);

enum class CacheReadStatus { Ok, Missing, Refused, Failed };

CacheReadStatus ReadCacheFile(int folder, const std::string& name, size_t maxBytes,
                              std::string& content, std::string& why);

bool ReplaceCacheFile(int folder, const std::string& name, std::string_view content, mode_t mode,
                      std::string& why);

}  // namespace telemetry
