/*
 * Walks folders from the root, then reads and writes files relative to open descriptors instead of
 * looking up whole paths again. SplitPath cuts a path in two, OpenTrustedFolder turns the folder
 * half into a checked descriptor, and OpenFileIn or WriteFileAtomic takes that descriptor with the
 * bare name; ReadAll drains an opened file. Failures come back as Fault values, many of them
 * mapped from errno, while UniqueFd closes descriptors on early returns.
 */
#include "secureFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace platform::security {

namespace {

// Longest path the walk accepts; longer text is refused, not cut.
constexpr size_t kMaxPath = 4096;

Fault FaultOfOpenErrno(int error) {
  switch (error) {
    case ENOENT:
      return Fault::kNotFound;
    case ELOOP:
      return Fault::kSymlink;
    case ENOTDIR:
      return Fault::kNotRegular;
    default:
      return Fault::kIo;
  }
}

// Splits an absolute path into its components; false for anything that is
// not a plain absolute path.
bool Components(std::string_view path, std::vector<std::string>* out) {
  // An embedded NUL is refused because the system calls would stop reading the name there and act
  // on a different path than the one checked.
  if (path.empty() || path.front() != '/' || path.size() > kMaxPath ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) {
      next = path.size();
    }
    std::string_view part = path.substr(pos, next - pos);
    if (part == "." || part == "..") {
      return false;
    }
    // Empty parts are dropped, so "/a//b/" gives "a" and "b", and "/" gives no parts at all.
    if (!part.empty()) {
      out->emplace_back(part);
    }
    pos = next + 1;
  }
  return true;
}

// Opens `name` in `dir` as a folder, never through a symbolic link.
int OpenFolderAt(int dir, const char* name) {
  return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Tells a symbolic link from other reasons an O_NOFOLLOW|O_DIRECTORY open
// failed: Linux reports a link there as ENOTDIR as often as ELOOP.
Fault FaultOfFolderOpen(int dir, const char* name, int error) {
  if (error == ENOTDIR || error == ELOOP) {
    struct stat st {};
    // This lookup only chooses which fault to report; the open has already failed, so a change of
    // the entry in between cannot let anything through.
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Fault::kSymlink;
    }
  }
  return FaultOfOpenErrno(error);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) {
      close(m_fd);
    }
    // The source is left at -1, so its destructor does not close the descriptor that now belongs
    // here.
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (m_fd >= 0) {
    close(m_fd);
  }
}

std::string HexText(const uint8_t* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kHex[data[i] >> 4]);
    text.push_back(kHex[data[i] & 0xF]);
  }
  return text;
}

bool IsTrustedFolder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
    return false;
  }
  // The sticky bit is tested before the write bits: root-owned 01777 and 0755 pass, while 0775
  // fails.
  if ((st.st_mode & S_ISVTX) != 0) {
    return true;
  }
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// "/a/b" gives "/a" and "b"; "/b" gives "/" and "b". Both outputs stay untouched on failure.
bool SplitPath(std::string_view path, std::string* folder, std::string* name) {
  std::vector<std::string> parts;
  if (!Components(path, &parts) || parts.empty() || path.back() == '/') {
    return false;
  }
  *name = parts.back();
  parts.pop_back();
  std::string joined;
  for (const std::string& part : parts) {
    joined.push_back('/');
    joined.append(part);
  }
  *folder = joined.empty() ? std::string(1, '/') : std::move(joined);
  return true;
}

OpenResult OpenTrustedFolder(std::string_view path, mode_t createMode) {
  std::vector<std::string> parts;
  if (!Components(path, &parts)) {
    return {UniqueFd(), Fault::kParam};
  }
  UniqueFd current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    return {UniqueFd(), Fault::kIo};
  }
  // Checking at the top of the loop covers the root, every folder between and the last one. For
  // "/a/b", rounds 0, 1 and 2 check "/", "a" and "b", and round 2 returns. Folders created on the
  // way are checked like the others.
  for (size_t i = 0;; ++i) {
    struct stat st {};
    if (fstat(current.get(), &st) != 0) {
      return {UniqueFd(), Fault::kIo};
    }
    if (!IsTrustedFolder(st)) {
      return {UniqueFd(), Fault::kUntrustedFolder};
    }
    if (i == parts.size()) {
      return {std::move(current), Fault::kNone};
    }
    const char* name = parts[i].c_str();
    int fd = OpenFolderAt(current.get(), name);
    if (fd < 0 && errno == ENOENT && createMode != 0) {
      // EEXIST means someone else made the entry after the failed open. The second open uses the
      // same flags, so a link or plain file put there is still refused.
      if (mkdirat(current.get(), name, createMode) != 0 && errno != EEXIST) {
        return {UniqueFd(), Fault::kIo};
      }
      fd = OpenFolderAt(current.get(), name);
    }
    if (fd < 0) {
      return {UniqueFd(), FaultOfFolderOpen(current.get(), name, errno)};
    }
    // The assignment closes the parent, so the walk holds few descriptors however deep the path
    // is.
    current = UniqueFd(fd);
  }
}

OpenResult OpenFileIn(int dir, const std::string& name, struct stat* st) {
  // O_NONBLOCK: a FIFO planted under the name must not stall the caller.
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return {UniqueFd(), FaultOfOpenErrno(errno)};
  }
  UniqueFd owned(fd);
  if (fstat(fd, st) != 0) {
    return {UniqueFd(), Fault::kIo};
  }
  if (!S_ISREG(st->st_mode)) {
    return {UniqueFd(), Fault::kNotRegular};
  }
  return {std::move(owned), Fault::kNone};
}

Fault ReadAll(int fd, size_t maxBytes, std::vector<uint8_t>* out) {
  out->clear();
  std::array<uint8_t, 64 * 1024> buffer{};
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fault::kIo;
    }
    if (n == 0) {
      return Fault::kNone;
    }
    // Tested before appending, so `out` never exceeds the limit: with `maxBytes` 10, a 10-byte
    // file passes and an 11-byte one fails. After a fault, `out` may hold the chunks read so far.
    if (out->size() + static_cast<size_t>(n) > maxBytes) {
      return Fault::kTooLarge;
    }
    out->insert(out->end(), buffer.data(), buffer.data() + n);
  }
}

Fault WriteFileAtomic(int dir, const std::string& name, const uint8_t* data, size_t size,
                      mode_t mode, bool replace) {
  std::array<uint8_t, 8> random{};
  if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    return Fault::kIo;
  }
  std::string temp(kTempPrefix);
  temp.append(HexText(random.data(), random.size()));
  // The temporary file lives in the target folder because a rename cannot cross file systems.
  // O_EXCL makes a name collision fail instead of overwriting another writer's file.
  int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return Fault::kIo;
  }
  UniqueFd owned(fd);
  auto fail = [&](Fault fault) {
    unlinkat(dir, temp.c_str(), 0);
    return fault;
  };
  // The creation mode passes through the umask; set it exactly.
  if (fchmod(fd, mode) != 0) {
    return fail(Fault::kIo);
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(Fault::kIo);
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (fsync(fd) != 0) {
    return fail(Fault::kIo);
  }
  int rc = replace ? renameat(dir, temp.c_str(), dir, name.c_str())
                   : renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    // The argument is evaluated before `fail` runs, so its unlinkat cannot disturb the errno
    // tested here.
    return fail(errno == EEXIST ? Fault::kDuplicate : Fault::kIo);
  }
  // The new name itself must survive a crash too.
  fsync(dir);
  return Fault::kNone;
}

}  // namespace platform::security
