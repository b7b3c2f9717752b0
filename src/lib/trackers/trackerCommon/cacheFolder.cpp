#include "trackers/trackerCommon/cacheFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Makes every missing folder of the absolute `path`, each 0755; 0 or the failing errno.
int MakeFolders(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0755) == 0) {
      // mkdir applies the umask; the folder's mode does not depend on it.
      if (::chmod(prefix.c_str(), 0755) != 0) {
        return errno;
      }
    } else if (errno != EEXIST) {
      return errno;
    }
    if (end == std::string::npos) {
      return 0;
    }
  }
}

bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return true;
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

std::optional<std::string> NativeSourceCacheFolder(
    std::string_view configured, const std::shared_ptr<quelt::log::Logger>& logger,
    std::string_view kind) {
  const std::string path = ConfiguredTrackerCachePath(configured);
  auto folder = CacheFolder::Open(path, /*create=*/true);
  if (!folder) {
    // The source would keep its cache there.
    QUELT_LOG_ERROR(logger, "Not registering the native {} source. Cache directory {} {}.", kind,
                    path, folder.error().Describe());
    return std::nullopt;
  }
  return folder->Path();
}

bool CacheFolderFailure::IsRefusal() const {
  return error == CacheFolderError::NotAbsolute || error == CacheFolderError::SymbolicLink ||
         error == CacheFolderError::ForeignOwner || error == CacheFolderError::WritableByOthers;
}

std::string CacheFolderFailure::Describe() const {
  switch (error) {
    case CacheFolderError::Empty:
      return "no path is given";
    case CacheFolderError::NotAbsolute:
      return "is not an absolute path";
    case CacheFolderError::Missing:
      return "does not exist";
    case CacheFolderError::Unreadable:
      return "cannot be examined (" + ErrnoText(errorNumber) + ")";
    case CacheFolderError::CreateFailed:
      return "could not be created (" + ErrnoText(errorNumber) + ")";
    case CacheFolderError::NotADirectory:
      return "is not a directory";
    case CacheFolderError::SymbolicLink:
      return "is a symbolic link";
    case CacheFolderError::ForeignOwner:
      return "is not owned by the daemon's user";
    case CacheFolderError::WritableByOthers:
      return "is writable by others";
  }
  return "is refused";
}

quelt::expected<CacheFolder, CacheFolderFailure> CacheFolder::Open(std::string path, bool create) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();  // "link/" would follow the link
  }
  if (path.empty()) {
    return Failure(CacheFolderError::Empty);
  }
  if (path.front() != '/') {
    return Failure(CacheFolderError::NotAbsolute);
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (error != ENOENT) {
      return Failure(CacheFolderError::Unreadable, error);
    }
    if (!create) {
      return Failure(CacheFolderError::Missing, error);
    }
    if (const int made = MakeFolders(path); made != 0) {
      return Failure(CacheFolderError::CreateFailed, made);
    }
    if (::lstat(path.c_str(), &status) != 0) {
      return Failure(CacheFolderError::Unreadable, errno);
    }
  }
  if (S_ISLNK(status.st_mode)) {
    return Failure(CacheFolderError::SymbolicLink);
  }
  if (!S_ISDIR(status.st_mode)) {
    return Failure(CacheFolderError::NotADirectory);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) {
      return Failure(CacheFolderError::SymbolicLink);
    }
    if (error == ENOTDIR) {
      return Failure(CacheFolderError::NotADirectory);
    }
    return Failure(CacheFolderError::Unreadable, error);
  }
  CacheFolder folder(fd, std::move(path));
  // What counts is the folder that is open now, whatever stood there at the lstat.
  if (::fstat(fd, &status) != 0) {
    return Failure(CacheFolderError::Unreadable, errno);
  }
  if (status.st_uid != ::geteuid()) {
    return Failure(CacheFolderError::ForeignOwner);
  }
  if ((status.st_mode & S_IWOTH) != 0) {
    return Failure(CacheFolderError::WritableByOthers);
  }
  return folder;
}

CacheFolder::CacheFolder(CacheFolder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

CacheFolder& CacheFolder::operator=(CacheFolder&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = std::exchange(other.m_fd, -1);
    m_path = std::move(other.m_path);
  }
  return *this;
}

CacheFolder::~CacheFolder() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

std::string CacheFolder::FilePath(std::string_view name) const {
  return m_path == "/" ? "/" + std::string(name) : m_path + "/" + std::string(name);
}

quelt::expected<std::string, int> CacheFolder::ReadFile(std::string_view name, size_t limit) const {
  const std::string file(name);
  // O_NONBLOCK: a FIFO put in the file's place must not hold the reader.
  const int fd = ::openat(m_fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return quelt::unexpected(errno == ELOOP ? EINVAL : errno);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return quelt::unexpected(EINVAL);
  }
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      ::close(fd);
      return quelt::unexpected(error);
    }
    if (got == 0) {
      break;
    }
    if (content.size() + static_cast<size_t>(got) > limit) {
      ::close(fd);
      return quelt::unexpected(EFBIG);
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return content;
}

int CacheFolder::ReplaceFile(std::string_view name, std::string_view content, mode_t mode) const {
  const std::string file(name);
  const std::string temporary = file + ".tmp";
  // A temporary file left by an earlier run (or put there) is never written through.
  if (::unlinkat(m_fd, temporary.c_str(), 0) != 0 && errno != ENOENT) {
    return errno;
  }
  const int fd =
      ::openat(m_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return errno;
  }
  int error = 0;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (::fchmod(fd, mode) != 0) {
    error = errno;
  } else if (!WriteAll(fd, content) || ::fsync(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && ::renameat(m_fd, temporary.c_str(), m_fd, file.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(m_fd, temporary.c_str(), 0);
    return error;
  }
  // The rename itself reaches the disk with the folder.
  ::fsync(m_fd);
  return 0;
}

}  // namespace telemetry
