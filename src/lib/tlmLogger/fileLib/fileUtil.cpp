/*
 * Wraps POSIX and stdio file calls so that a failure comes back as a value to test. Opening a log
 * file and changing a folder's mode share one pattern: open a descriptor without following a final
 * link, check it with fstat, then go on with that same descriptor. An opened stream passes through
 * the write, flush and size calls and ends in the close call, which clears the caller's pointer.
 */
#include "tlmLogger/fileLib/fileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace telemetry {

std::FILE* TlmOpenFile(const quelt::PlatformString& path, mode_t permissions) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, permissions);
  if (fd < 0) {
    return nullptr;
  }
  // Checks the open descriptor and not the path, so the name cannot be pointed at another file
  // between the check and the use.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "a");
  // On success the stream owns fd; after a failed fdopen it still has to be closed here.
  if (file == nullptr) {
    ::close(fd);
  }
  return file;
}

bool TlmRemoveFile(const quelt::PlatformString& path) { return ::unlink(path.c_str()) == 0; }

std::size_t TlmWriteFile(const void* data, std::size_t size, std::size_t count, std::FILE* file) {
  if (data == nullptr || file == nullptr) {
    return 0;
  }
  return std::fwrite(data, size, count, file);
}

bool TlmFlushFile(std::FILE* file) { return file != nullptr && std::fflush(file) == 0; }

bool TlmCloseFile(std::FILE*& file) {
  if (file == nullptr) {
    return false;
  }
  const bool closed = std::fclose(file) == 0;
  file = nullptr;
  return closed;
}

std::int64_t TlmGetFileSize(std::FILE* file) {
  if (file == nullptr) {
    return -1;
  }
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0) {
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

quelt::expected<std::time_t, TlmStatus> GetFileCreationTime(const quelt::PlatformString& path) {
  struct statx stx {};
  // statx can succeed without a birth time, so the returned mask decides whether stx_btime holds a
  // value.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0 ||
      (stx.stx_mask & STATX_BTIME) == 0) {
    return quelt::unexpected(TlmStatus::FileSystemError);
  }
  return static_cast<std::time_t>(stx.stx_btime.tv_sec);
}

TlmStatus TlmChangePermissions(const quelt::PlatformString& path, mode_t permissions) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return TlmStatus::FileSystemError;
  }
  struct stat st {};
  TlmStatus status = TlmStatus::FileSystemError;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      ::fchmod(fd, permissions) == 0) {
    status = TlmStatus::Success;
  }
  ::close(fd);
  return status;
}

std::error_code TlmCreateFolder(const quelt::PlatformString& path, bool parents) {
  if (path.empty()) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  auto makeOne = [](const std::string& folder) -> std::error_code {
    if (::mkdir(folder.c_str(), 0755) == 0) {
      return {};
    }
    // Saved at once because the stat call below can overwrite errno.
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return {error, std::generic_category()};
  };
  if (!parents) {
    return makeOne(path);
  }
  // Every prefix that ends before a '/', then the whole path.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // A doubled slash adds no new folder: "a/b//c" makes "a", "a/b", then the whole path.
    if (path[slash - 1] == '/') {
      continue;
    }
    if (auto error = makeOne(path.substr(0, slash))) {
      return error;
    }
  }
  // The loop has already made the folder before a trailing slash.
  if (path.back() == '/') {
    return {};
  }
  return makeOne(path);
}

std::optional<std::uint64_t> TlmGetFreeSpace(const quelt::PlatformString& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) {
    return std::nullopt;
  }
  // f_bavail counts units of f_frsize bytes; both are widened first so the product is formed in 64
  // bits.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace telemetry
