/*
 * Walks an absolute path from "/" downwards and returns the first rule that the path, a folder or
 * the file breaks. CheckRootOnlyFile splits the path first, so a malformed one is refused before
 * the file system is touched; then it judges each folder through the same descriptor from which
 * the next name is opened. A failed open goes to OpenFault, which looks at the name again to tell
 * a link from other causes.
 */
#include "rootOnlyFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace tollvik {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  // Copying is deleted because two owners would close the same descriptor number twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(-1); }
  int Get() const { return m_fd; }
  void Reset(int fd) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = fd;
  }

 private:
  int m_fd;
};

bool TrustedFolder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
    return false;
  }
  // The sticky bit excuses only the write bits, not the owner tested above: 0755 and 01777 pass,
  // 0775 and 0777 do not.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Why `name` in `dir` could not be opened; `error` is the open's.
RootOnlyFault OpenFault(int dir, const std::string& name, int error) {
  // A link opened as a folder without following it fails with ENOTDIR, not ELOOP.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return RootOnlyFault::Link;
  }
  switch (error) {
    case ENOENT:
      return RootOnlyFault::Missing;
    case ELOOP:
      return RootOnlyFault::Link;
    case ENOTDIR:
      return RootOnlyFault::NotRegular;
    default:
      return RootOnlyFault::Unreadable;
  }
}

// The components of an absolute path; false for anything else.
bool Components(std::string_view path, std::vector<std::string>* parts) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  size_t start = 1;
  // The bound is inclusive so that a trailing slash is noticed. For "/a/b" the parts are "a" and
  // "b", and start ends at 5, past the size 4. For "/a/" start reaches 3, equal to the size, and
  // the empty part found there refuses the path; "/" fails the same way.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    parts->emplace_back(part);
    start = end + 1;
  }
  return !parts->empty();
}

}  // namespace

RootOnlyFault CheckRootOnlyFile(const std::string& path) {
  std::vector<std::string> parts;
  // c_str() would end at an embedded NUL, and the system calls would then examine a shorter name
  // than the caller gave.
  if (path.find('\0') != std::string::npos || !Components(path, &parts)) {
    return RootOnlyFault::BadPath;
  }
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) {
    return RootOnlyFault::Unreadable;
  }
  struct stat st {};
  for (size_t i = 0;; ++i) {
    if (::fstat(dir.Get(), &st) != 0) {
      return RootOnlyFault::Unreadable;
    }
    if (!TrustedFolder(st)) {
      return RootOnlyFault::FolderNotTrusted;
    }
    // The exit comes after the folder test, so the file's own folder is judged too. With parts "a"
    // and "s.sh", round 0 tests "/" and opens "a", and round 1 tests "a" and leaves.
    if (i + 1 == parts.size()) {
      break;
    }
    const int next =
        ::openat(dir.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      return OpenFault(dir.Get(), parts[i], errno);
    }
    dir.Reset(next);
  }
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which the regular-file test
  // below then refuses.
  Fd file(::openat(dir.Get(), parts.back().c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) {
    return OpenFault(dir.Get(), parts.back(), errno);
  }
  if (::fstat(file.Get(), &st) != 0) {
    return RootOnlyFault::Unreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    return RootOnlyFault::NotRegular;
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return RootOnlyFault::FileNotTrusted;
  }
  return RootOnlyFault::None;
}

const char* DescribeRootOnlyFault(RootOnlyFault fault) {
  switch (fault) {
    case RootOnlyFault::None:
      return "it may be run";
    case RootOnlyFault::BadPath:
      return "its path is not a plain absolute path";
    case RootOnlyFault::Missing:
      return "it does not exist";
    case RootOnlyFault::Link:
      return "its path goes through a symbolic link";
    case RootOnlyFault::NotRegular:
      return "it is not a regular file";
    case RootOnlyFault::FolderNotTrusted:
      return "a folder above it does not belong to root or may be written by others";
    case RootOnlyFault::FileNotTrusted:
      return "it does not belong to root or may be written by others";
    case RootOnlyFault::Unreadable:
      return "its path cannot be examined";
  }
  return "it cannot be checked";
}

}  // namespace tollvik
