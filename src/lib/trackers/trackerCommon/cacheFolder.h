// The cache folders of the trackers: where the daemon, as root, keeps its own state files and
// where the native module keeps its caches of processed items.
//
// A cache folder can come from an option, so it is used only when all of these hold:
//  1. its path is absolute (a relative one would depend on the working folder);
//  2. it is a directory and not a symbolic link. Only the folder itself is checked: the folders
//     above it are the system's, where links (such as /var) are normal;
//  3. it is owned by the daemon's effective user and not writable by others.
// `Open` with `create` makes a missing folder together with each missing parent, each with mode
// 0755 whatever the process's umask, and then checks it like any other.
//
// Files are reached through the folder's open descriptor, so a folder swapped after the check
// is not followed: they are opened with O_NOFOLLOW | O_CLOEXEC and checked with fstat (regular
// files only). `ReplaceFile` writes "<name>.tmp" beside the file, syncs it and renames it over
// the file, so a reader sees the old content or the new, never a part; on any failure the old
// file stays as it was.
//
// Plain values and calls on the calling thread; an instance may be used from one thread at a
// time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "log/logger.h"

namespace telemetry {

// Why a cache folder is not used.
enum class CacheFolderError {
  Empty,             // no path
  NotAbsolute,       // a relative path
  Missing,           // does not exist (and was not to be created)
  Unreadable,        // its status could not be read (errorNumber says why)
  CreateFailed,      // it, or a parent, could not be created (errorNumber says why)
  NotADirectory,     // something else stands at the path
  SymbolicLink,      // the path names a symbolic link
  ForeignOwner,      // owned by another user than the daemon's
  WritableByOthers,  // others may write into it
};

struct CacheFolderFailure {
  CacheFolderError error = CacheFolderError::Empty;
  int errorNumber = 0;  // the system's error value where there is one, else 0

  // Whether the folder itself is refused (a relative path, a link, a foreign owner, open to
  // others), rather than missing or unusable.
  bool IsRefusal() const;
  // A short English description for a log line: "is a symbolic link", "could not be created
  // (Permission denied)".
  std::string Describe() const;
};

// The trackers' built-in cache folder as the options write it.
inline constexpr const char* kTrackerCachePath = "/var/quillane/kv7orsk/cache/trackers";

// The built-in cache folder as this process uses it (under TLM_ROOT when that is set).
std::string DefaultTrackerCachePath();

// The folder a cache-folder option names: the built-in one for an empty value (never the
// working folder) and for the built-in path itself (the option's default); any other value as
// given.
std::string ConfiguredTrackerCachePath(std::string_view configured);

// The folder that the cache-folder option `configured` names for a native source of `kind`
// ("service"), created when missing and checked: its path, or nothing when it is refused, which
// is logged at error level ("Not registering the native service source. Cache directory <path>
// is a symbolic link.").
std::optional<std::string> NativeSourceCacheFolder(
    std::string_view configured, const std::shared_ptr<quelt::log::Logger>& logger,
    std::string_view kind);

class CacheFolder {
 public:
  // The folder `path` (trailing slashes ignored), created first when `create` and missing.
  static quelt::expected<CacheFolder, CacheFolderFailure> Open(std::string path, bool create);

  CacheFolder(CacheFolder&& other) noexcept;
  CacheFolder& operator=(CacheFolder&& other) noexcept;
  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;
  ~CacheFolder();

  const std::string& Path() const { return m_path; }
  // The path of the file `name` in this folder.
  std::string FilePath(std::string_view name) const;

  // The content of the regular file `name`, at most `limit` bytes; otherwise the system's error
  // value: ENOENT when missing, EINVAL when it is not a regular file (or a link), EFBIG when it
  // is larger than `limit`.
  quelt::expected<std::string, int> ReadFile(std::string_view name, size_t limit) const;
  // Replaces the file `name` with `content`, mode `mode`; 0, or the system's error value of the
  // step that failed.
  int ReplaceFile(std::string_view name, std::string_view content, mode_t mode) const;

 private:
  CacheFolder(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}

  int m_fd = -1;
  std::string m_path;
};

}  // namespace telemetry
