/*
 * Judges a configuration file by its metadata and a database path by its text alone. The file
 * check splits the path, opens the folder, examines it through its descriptor, and only then opens
 * the file relative to that descriptor and examines it the same way. Each step builds on the
 * object opened before it instead of looking the name up again, so the order must stay. The first
 * broken rule ends the check and supplies the logged reason.
 */
#include "store/vasqConfigCheck.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace telemetry::store {

namespace {

// Tested as a mask: 0664 leaves 0020 and is refused, 0644 leaves 0.
constexpr mode_t kGroupOrOtherWrite = S_IWGRP | S_IWOTH;

// Closes its descriptor on every return path. It can not be copied, since two owners would close
// the same number twice, and the second close could hit a descriptor opened in the meantime. A
// negative value from a failed open is allowed and is not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

TlmStatus Refuse(const std::shared_ptr<quelt::log::Logger>& logger,
                 const quelt::PlatformString& path, std::string_view reason) {
  QUELT_LOG_WARN(logger, "Refusing VASQ config, path: {}, reason: {}", path, reason);
  return TlmStatus::InvalidFile;
}

TlmStatus SystemError(const std::shared_ptr<quelt::log::Logger>& logger,
                      const quelt::PlatformString& path, const char* call, int error) {
  QUELT_LOG_WARN(logger, "Can not examine VASQ config, path: {}, {} failed: {}", path, call,
                 std::strerror(error));
  return TlmStatus::FileSystemError;
}

}  // namespace

TlmStatus CheckVasqConfigFile(const quelt::PlatformString& path,
                              const std::shared_ptr<quelt::log::Logger>& logger) {
  // The system calls take the path as a C string and would stop at a zero byte, examining another
  // name than the one passed in. The emptiness test also guards back() below.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Refuse(logger, path, "invalid path");
  }
  // Split into the folder and the last component; "/x" has the folder "/", "x" the folder ".".
  std::string_view text(path);
  if (text.back() == '/') {
    return Refuse(logger, path, "not a file name");
  }
  size_t slash = text.rfind('/');
  std::string folder = slash == std::string_view::npos ? std::string(".")
                       : slash == 0                    ? std::string("/")
                                                       : std::string(text.substr(0, slash));
  std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));
  // "/a/.." splits into the folder "/a" and the name "..", which would lead out of the folder that
  // gets checked.
  if (name.empty() || name == "." || name == "..") {
    return Refuse(logger, path, "not a file name");
  }

  // The folder's own entry must not be a link either: whoever may put one there would choose
  // the folder, and with it the file, that root trusts.
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    // Saved first, because the lstat below may overwrite errno.
    int error = errno;
    struct stat entry {};
    // ENOTDIR may stand for a link or for an ordinary file in the folder's place, so lstat tells
    // them apart. It only selects which failure is reported; no outcome here leads to Success.
    if ((error == ELOOP || error == ENOTDIR) && ::lstat(folder.c_str(), &entry) == 0 &&
        S_ISLNK(entry.st_mode)) {
      return Refuse(logger, path, "folder is a symbolic link");
    }
    if (error == ENOENT || error == ENOTDIR) {
      return TlmStatus::NotFound;
    }
    return SystemError(logger, path, "open of its folder", error);
  }
  struct stat dirStat {};
  if (::fstat(dir.get(), &dirStat) != 0) {
    return SystemError(logger, path, "fstat of its folder", errno);
  }
  if (dirStat.st_uid != 0) {
    return Refuse(logger, path, "folder not owned by root");
  }
  // Passes 0755 and 01777, refuses 0775 and 0777. The sticky exception depends on the ownership
  // test above, as a folder's owner may replace entries even in a sticky folder.
  if ((dirStat.st_mode & kGroupOrOtherWrite) != 0 && (dirStat.st_mode & S_ISVTX) == 0) {
    return Refuse(logger, path, "folder writable by group or others");
  }

  // The type is known only after the open, so the open itself must not do harm: without O_NONBLOCK
  // a fifo with no writer would block here, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  Descriptor file(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    int error = errno;
    if (error == ENOENT) {
      return TlmStatus::NotFound;
    }
    if (error == ELOOP) {
      return Refuse(logger, path, "symbolic link");
    }
    return SystemError(logger, path, "open", error);
  }
  struct stat fileStat {};
  if (::fstat(file.get(), &fileStat) != 0) {
    return SystemError(logger, path, "fstat", errno);
  }
  if (!S_ISREG(fileStat.st_mode)) {
    return Refuse(logger, path, "not a regular file");
  }
  if (fileStat.st_uid != 0) {
    return Refuse(logger, path, "not owned by root");
  }
  // There is no sticky exception here: that bit guards a folder's entries, not a file's content.
  if ((fileStat.st_mode & kGroupOrOtherWrite) != 0) {
    return Refuse(logger, path, "writable by group or others");
  }
  return TlmStatus::Success;
}

TlmStatus CheckVasqDatabasePath(const quelt::PlatformString& path,
                                const std::shared_ptr<quelt::log::Logger>& logger) {
  auto refuse = [&](std::string_view reason) {
    QUELT_LOG_WARN(logger, "Refusing VASQ database path: {}, reason: {}", path, reason);
    return TlmStatus::InvalidPath;
  };
  if (path.empty() || path.front() != '/') {
    return refuse("not an absolute path");
  }
  if (path.find('\0') != std::string::npos) {
    return refuse("zero byte in path");
  }
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    // Whole components are compared, so "/a/..b/c.." passes while "/var/../etc" is refused at its
    // third component, after "" and "var".
    std::string_view component = rest.substr(0, slash);
    if (component == "..") {
      return refuse("\"..\" in path");
    }
    // Must come before the remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  return TlmStatus::Success;
}

}  // namespace telemetry::store
