/*
 * Settles which cache folder a tracker uses and turns the outcome of the low-level folder and file
 * calls into failures that can be logged. TrackerCacheFolder resolves the option, opens the folder
 * through CacheFolder::Open and falls back to the built-in folder. Open maps the status it gets to
 * an error, or keeps the open descriptor beside the path. Reads and replacements then go through
 * that descriptor and not through the path.
 */
#include "trackers/trackerCommon/cacheFolder.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/fixedPath.h"

namespace telemetry {

namespace {

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

quelt::unexpected<CacheFolderFailure> Failure(CacheFolderError error, int errorNumber = 0) {
  return quelt::unexpected(CacheFolderFailure{error, errorNumber});
}

}  // namespace

std::string DefaultTrackerCachePath() {
  return quelt::FixedPath(kTrackerCachePath);
}

std::string ConfiguredTrackerCachePath(std::string_view configured) {
  if (configured.empty() || configured == kTrackerCachePath) {
    return DefaultTrackerCachePath();
  }
  return std::string(configured);
}

std::optional<std::string> TrackerCacheFolder(std::string_view configured,
                                              const std::shared_ptr<quelt::log::Logger>& logger) {
  const std::string builtIn = DefaultTrackerCachePath();
  const std::string path = ConfiguredTrackerCachePath(configured);
  // Only a folder other than the built-in one gets a try with a fallback. The built-in one goes
  // straight to the attempt below, so it is not tried and reported twice.
  if (path != builtIn) {
    auto folder = CacheFolder::Open(path, /*create=*/true);
    if (folder) {
      // Only the path leaves, without its trailing slashes; the opened folder ends with this
      // scope, so a caller that wants its files opens it again.
      return folder->Path();
    }
    QUELT_LOG_WARN(logger, "Cache directory {} {}; using {} instead.", path,
                   folder.error().Describe(), builtIn);
  }
  auto folder = CacheFolder::Open(builtIn, /*create=*/true);
  if (!folder) {
    QUELT_LOG_ERROR(logger, "Cache directory {} {}.", builtIn, folder.error().Describe());
    return std::nullopt;
  }
  return folder->Path();
}

bool CacheFolderFailure::IsRefusal() const {
  // An empty path and a path where something other than a folder stands do not count as refusals.
  return error == CacheFolderError::NotAbsolute || error == CacheFolderError::SymbolicLink ||
         error == CacheFolderError::ForeignOwner || error == CacheFolderError::WritableByOthers;
}

std::string CacheFolderFailure::Describe() const {
  switch (error) {
    case CacheFolderError::Empty:
      return "no path is given";
    case CacheFolderError::NotAbsolute:
      return "is not an absolute path without \"..\"";
    case CacheFolderError::Missing:
      return "does not exist";
    case CacheFolderError::Unreadable:
      return "cannot be opened (" + ErrnoText(errorNumber) + ")";
    case CacheFolderError::CreateFailed:
      return "could not be created (" + ErrnoText(errorNumber) + ")";
    case CacheFolderError::NotADirectory:
      return "is not a directory";
    case CacheFolderError::SymbolicLink:
      return "is a symbolic link";
    case CacheFolderError::ForeignOwner:
      return "is not owned by the daemon's user";
    case CacheFolderError::WritableByOthers:
      return "is writable by its group or others";
  }
  // Reached only with a value outside the enumeration. The switch has no default label, so a
  // compiler that checks for it can point out an enumerator without a text.
  return "is refused";
}

quelt::expected<CacheFolder, CacheFolderFailure> CacheFolder::Open(std::string path, bool create) {
  // "/a/b//" becomes "/a/b", while the size test keeps "/" itself from turning into an empty path.
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  if (path.empty()) {
    return Failure(CacheFolderError::Empty);
  }
  UniqueFd fd;
  const CacheFolderStatus status = OpenCacheFolder(path, create, fd);
  // Copied at once, before a later call can change errno; it is used only for the two statuses
  // that report a system error.
  const int error = errno;
  switch (status) {
    case CacheFolderStatus::Ready:
      return CacheFolder(std::move(fd), std::move(path));
    case CacheFolderStatus::NotAbsolute:
      return Failure(CacheFolderError::NotAbsolute);
    case CacheFolderStatus::NotAFolder:
      return Failure(CacheFolderError::NotADirectory);
    case CacheFolderStatus::Link:
      return Failure(CacheFolderError::SymbolicLink);
    case CacheFolderStatus::NotOwned:
      return Failure(CacheFolderError::ForeignOwner);
    case CacheFolderStatus::Writable:
      return Failure(CacheFolderError::WritableByOthers);
    case CacheFolderStatus::CreateFailed:
      return Failure(CacheFolderError::CreateFailed, error);
    case CacheFolderStatus::OpenFailed:
      break;
  }
  // Both values mean that nothing exists at the path: no such entry, or a parent that is not a
  // folder. With `create` set they stay Unreadable.
  if (!create && (error == ENOENT || error == ENOTDIR)) {
    return Failure(CacheFolderError::Missing, error);
  }
  return Failure(CacheFolderError::Unreadable, error);
}

std::string CacheFolder::FilePath(std::string_view name) const {
  // The root already ends in a slash, so "/" and "x" give "/x" and not "//x".
  return m_path == "/" ? "/" + std::string(name) : m_path + "/" + std::string(name);
}

quelt::expected<std::string, CacheFileFailure> CacheFolder::ReadFile(std::string_view name,
                                                                     size_t limit) const {
  std::string content;
  CacheFileFailure failure;
  // The call writes its reason straight into the failure; only a missing file gets its word here.
  // A failed read leaves both flags false.
  switch (ReadCacheFile(m_fd.get(), std::string(name), limit, content, failure.why)) {
    case CacheReadStatus::Ok:
      return content;
    case CacheReadStatus::Missing:
      failure.missing = true;
      failure.why = "missing";
      break;
    case CacheReadStatus::Refused:
      failure.refused = true;
      break;
    case CacheReadStatus::Failed:
      break;
  }
  return quelt::unexpected(std::move(failure));
}

bool CacheFolder::ReplaceFile(std::string_view name, std::string_view content, mode_t mode,
                              std::string& why) const {
  return ReplaceCacheFile(m_fd.get(), std::string(name), content, mode, why);
}

}  // namespace telemetry
