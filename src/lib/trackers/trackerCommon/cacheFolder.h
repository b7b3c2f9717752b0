// The cache folders of the trackers: where the daemon, as root, keeps its own state files and
// where the native module keeps its caches of processed items.
//
// A cache folder can come from an option, so it is used only where utils/cacheFile.h allows:
// an absolute path without "..", a folder and not a symbolic link, owned by the daemon's
// effective user and not writable by its group or others. `Open` with `create` makes a missing
// folder (mode 0700) together with each missing parent (0755). Files are reached through the
// folder's open
// descriptor and read and replaced as utils/cacheFile.h says (bounded reads of regular files
// only; a replacement through a synced temporary file and a rename, the old file kept on any
// failure). This class adds the trackers' built-in folder, the reasons in the trackers' words
// and the folder's path for their log lines. It is the one way in: every tracker opens, reads
// and replaces its cache files through it, and its reasons are the only words for a refused
// folder; each tracker keeps only its own log lines around them.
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
#include <utility>

#include "base/expected.h"
#include "log/logger.h"
#include "utils/cacheFile.h"

namespace telemetry {

// Why a cache folder is not used.
enum class CacheFolderError {
  Empty,             // no path
  NotAbsolute,       // a relative path
  Missing,           // does not exist (and was not to be created)
  Unreadable,        // it could not be examined or opened (errorNumber says why)
  CreateFailed,      // it, or a parent, could not be created (errorNumber says why)
  NotADirectory,     // something else stands at the path
  SymbolicLink,      // the path names a symbolic link
  ForeignOwner,      // owned by another user than the daemon's
  WritableByOthers,  // its group or others may write into it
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

// The one policy of every tracker's cache folder: the folder that the cache-folder option
// `configured` names (ConfiguredTrackerCachePath), created when missing and checked. When it is
// refused or cannot be used, one warning line says why ("Cache directory <path> is a symbolic
// link; using <built-in> instead.") and the built-in folder serves instead, so that no source
// goes without its cache. Nothing, with one error line, only when the built-in folder cannot be
// used either.
std::optional<std::string> TrackerCacheFolder(std::string_view configured,
                                              const std::shared_ptr<quelt::log::Logger>& logger);

// Why a cache file was not read.
struct CacheFileFailure {
  bool missing = false;  // there is no such file
  bool refused = false;  // the file is refused for what it is (a link, another user's, too large)
  std::string why;       // otherwise, in words ("a symbolic link", "larger than 100 bytes")
};

class CacheFolder {
 public:
  // The folder `path` (trailing slashes ignored), created first when `create` and missing.
  static quelt::expected<CacheFolder, CacheFolderFailure> Open(std::string path, bool create);

  const std::string& Path() const { return m_path; }
  // The path of the file `name` in this folder.
  std::string FilePath(std::string_view name) const;

  // The content of the regular file `name`, at most `limit` bytes; a failure says whether the
  // file is missing, refused for what it is, or could not be read.
  quelt::expected<std::string, CacheFileFailure> ReadFile(std::string_view name,
                                                          size_t limit) const;
  // Replaces the file `name` with `content`, mode `mode`; false, with `why` in words, when it
  // failed and the old file stays.
  bool ReplaceFile(std::string_view name, std::string_view content, mode_t mode,
                   std::string& why) const;

 private:
  CacheFolder(UniqueFd fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) {}

  UniqueFd m_fd;
  std::string m_path;
};

}  // namespace telemetry
