/*
 * Reads whole regular files under a size limit and finds the application bundle in a path. Both
 * read functions share one routine, which opens the file, checks the open descriptor and then
 * reads until end of file. Failures go out as an empty optional plus an optional error code.
 */
#include "base/userFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quelt {

namespace {

constexpr std::string_view kBundleSuffix = ".app";

// Callers may pass null when they do not want the reason. On success the read functions leave the
// error object untouched.
void SetError(std::error_code* error, int value) {
  if (error != nullptr) {
    *error = std::error_code(value, std::generic_category());
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

std::optional<std::string> ReadRegularFile(const std::string& path, size_t limit,
                                           std::error_code* error) {
  return ReadRegularFileAt(AT_FDCWD, path, limit, error);
}

std::optional<std::string> ReadRegularFileAt(int folder, const std::string& name, size_t limit,
                                             std::error_code* error) {
  const Descriptor fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    SetError(error, errno);
    return std::nullopt;
  }
  struct stat status {};
  // Asks about the descriptor, not the name, so the check and the reads concern the same file even
  // if the name is replaced meanwhile.
  if (::fstat(fd.Get(), &status) != 0) {
    SetError(error, errno);
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    SetError(error, EINVAL);
    return std::nullopt;
  }
  // Comes before the buffer is sized from st_size, so the reported size cannot cause an allocation
  // beyond the limit.
  if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > limit) {
    SetError(error, EFBIG);
    return std::nullopt;
  }
  // One byte past the limit tells a file that is too large from one that fits exactly.
  const size_t ceiling = limit < SIZE_MAX ? limit + 1 : limit;
  std::string content;
  content.resize(static_cast<size_t>(status.st_size));
  size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      // The file may have grown since fstat (or, like /proc's files, report no size): look for
      // more, up to one byte past the limit.
      if (content.size() > limit) {
        SetError(error, EFBIG);
        return std::nullopt;
      }
      // With a limit of 100 and a file of 10 bytes, the full buffer grows to 101 (4096 cut to the
      // ceiling), the next read gives 0 and the content is cut back to 10. With a limit of 10, the
      // buffer grows to 11, and a file that gained a byte fills it and is refused.
      const size_t grown = content.size() < 4096 ? 4096 : content.size() * 2;
      content.resize(grown < ceiling ? grown : ceiling);
    }
    const ssize_t got = ::read(fd.Get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) {
        continue;
      }
      SetError(error, errno);
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<size_t>(got);
  }
  if (filled > limit) {
    SetError(error, EFBIG);
    return std::nullopt;
  }
  content.resize(filled);
  return content;
}

// The result is a view into the caller's characters and must not outlive them. For
// "/x/A.app/y/B.app/z" it is "/x/A.app", as the outermost match ends the search.
std::optional<std::string_view> BundlePathOf(std::string_view path) {
  size_t start = 0;
  while (start < path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view name = path.substr(start, end - start);
    if (name.ends_with(kBundleSuffix)) {
      return path.substr(0, end);
    }
    // Steps over the slash. After the last component this lies past the end of the path, which
    // stops the loop.
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace quelt
