/*
 * Reads are handed to quelt's bounded readers, while folders are walked and files replaced here
 * with direct system calls. GuardedFolder::open opens its trusted part as named and leaves the
 * rest to openFolderBelow, which steps down one component at a time. A replacement runs create,
 * then write as often as needed, then commit; a write or commit that fails calls discard, after
 * which the object answers EBADF. The folder openers report failures through errno, makeFolders
 * and the replacement steps through an optional error code.
 */
#include "Common/fileAccess.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/userFiles.h"

namespace Pelmora {

namespace {

void SetError(std::error_code* error, int value) {
  if (error != nullptr) {
    *error = std::error_code(value, std::generic_category());
  }
}

// A name beside the target that no other writer picks: the process, a counter and the time.
std::string TemporaryName(const std::string& path) {
  // Sets apart names made in one process, even by threads at the same moment. Relaxed order is
  // enough, as only the distinct values matter.
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return path + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "-" +
         std::to_string(stamp & 0xffffff);
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so commit has a folder to open in
// each case.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path, size_t limit,
                                           std::error_code* error) {
  return quelt::ReadRegularFile(path, limit, error);
}

std::optional<std::string> readRegularFileAt(int folder, const std::string& name, size_t limit,
                                             std::error_code* error) {
  return quelt::ReadRegularFileAt(folder, name, limit, error);
}

int openFolderBelow(int base, std::string_view below) {
  // A descriptor of its own for the same folder, so that the loop can close `current` at each step
  // while `base` stays open for the caller.
  int current = ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (current >= 0 && !below.empty()) {
    const size_t slash = below.find('/');
    const std::string part(below.substr(0, slash));
    below.remove_prefix(slash == std::string_view::npos ? below.size() : slash + 1);
    // Doubled, leading and trailing slashes leave empty parts; skipping them means that "/a//b" is
    // walked as "a/b" below `base`.
    if (part.empty() || part == ".") {
      continue;
    }
    // O_NOFOLLOW would not stop "..", which is a real folder and no link, so it is refused by
    // name.
    if (part == "..") {
      ::close(current);
      errno = EINVAL;
      return -1;
    }
    const int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may overwrite errno, and the caller needs the reason why openat failed.
    const int saved = errno;
    ::close(current);
    errno = saved;
    current = next;
  }
  return current;
}

std::string GuardedFolder::path() const {
  if (below.empty()) {
    return trusted;
  }
  return !trusted.empty() && trusted.back() == '/' ? trusted + below : trusted + "/" + below;
}

int GuardedFolder::open() const {
  const int base = ::open(trusted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0 || below.empty()) {
    return base;
  }
  const int folder = openFolderBelow(base, below);
  const int saved = errno;
  ::close(base);
  errno = saved;
  return folder;
}

bool pathExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool makeFolders(const std::string& path, mode_t mode, std::error_code* error) {
  if (path.empty()) {
    SetError(error, ENOENT);
    return false;
  }
  size_t next = 0;
  while (next != std::string::npos) {
    // Searching from next + 1 steps over a leading slash: "/a/b" yields "/a", then npos, for which
    // substr returns the whole path.
    next = path.find('/', next + 1);
    const std::string prefix = path.substr(0, next);
    if (prefix.empty()) {
      continue;
    }
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) {
      continue;
    }
    SetError(error, errno);
    return false;
  }
  struct stat status {};
  // mkdir also answers EEXIST when a file has the name, so the last component is checked here.
  // stat follows links, so a link to a folder passes.
  if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    SetError(error, ENOTDIR);
    return false;
  }
  return true;
}

ReplacementFile::ReplacementFile(std::string path, std::string temporary, int fd)
    : m_path(std::move(path)), m_temporary(std::move(temporary)), m_fd(fd) {}

// The source gives up both descriptor and name; otherwise its destructor would close the
// descriptor and unlink the file that the new object is still writing.
ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_temporary(std::move(other.m_temporary)),
      m_fd(std::exchange(other.m_fd, -1)) {
  other.m_temporary.clear();
}

ReplacementFile::~ReplacementFile() { discard(); }

// Resets what it releases, so the destructor may call it again after a failure without closing a
// reused descriptor number.
void ReplacementFile::discard() noexcept {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (!m_temporary.empty()) {
    ::unlink(m_temporary.c_str());
    m_temporary.clear();
  }
}

std::optional<ReplacementFile> ReplacementFile::create(const std::string& path, mode_t mode,
                                                       std::error_code* error) {
  if (path.empty() || path.back() == '/') {
    SetError(error, EINVAL);
    return std::nullopt;
  }
  std::string temporary = TemporaryName(path);
  // With O_EXCL a name already taken, even by a link, fails with EEXIST instead of being written
  // through.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode);
  if (fd < 0) {
    SetError(error, errno);
    return std::nullopt;
  }
  // The mode as asked, whatever the process's umask.
  ::fchmod(fd, mode);
  return ReplacementFile(path, std::move(temporary), fd);
}

bool ReplacementFile::write(std::string_view bytes, std::error_code* error) {
  if (m_fd < 0) {
    SetError(error, EBADF);
    return false;
  }
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6.
    const ssize_t wrote = ::write(m_fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    // Zero bytes taken counts as EIO, since retrying it could loop forever.
    if (wrote <= 0) {
      SetError(error, wrote < 0 ? errno : EIO);
      discard();
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

bool ReplacementFile::commit(std::error_code* error) {
  if (m_fd < 0) {
    SetError(error, EBADF);
    return false;
  }
  // The bytes are flushed before the rename; in the other order a crash could leave the new name
  // on a file whose content never arrived.
  if (::fsync(m_fd) != 0) {
    SetError(error, errno);
    discard();
    return false;
  }
  const int closed = ::close(m_fd);
  // Cleared before the result is looked at, so that discard does not close the same number twice
  // when close reports an error.
  m_fd = -1;
  if (closed != 0) {
    SetError(error, errno);
    discard();
    return false;
  }
  if (::rename(m_temporary.c_str(), m_path.c_str()) != 0) {
    SetError(error, errno);
    discard();
    return false;
  }
  // An empty name marks the file as committed: the destructor then has nothing to unlink.
  m_temporary.clear();
  // The rename itself reaches the disk with the folder.
  const int folder = ::open(ParentOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a failure here does not turn the commit into
  // a failure.
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

bool replaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                 std::error_code* error) {
  std::optional<ReplacementFile> file = ReplacementFile::create(path, mode, error);
  return file && file->write(bytes, error) && file->commit(error);
}

}  // namespace Pelmora
