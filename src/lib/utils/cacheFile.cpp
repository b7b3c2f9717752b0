#include "utils/cacheFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace telemetry {

namespace {

std::string ErrnoText(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Whether a component of the path is "..".
bool Climbs(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") {
      return true;
    }
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return false;
}

// Creates every missing folder of `path` (absolute): the parents 0755, the folder itself 0700
// (rule 1); false when one cannot be made.
bool MakeFolders(const std::string& path) {
  size_t at = 1;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) {
      slash = path.size();
    }
    const std::string prefix = path.substr(0, slash);
    at = slash + 1;
    if (prefix.empty() || prefix.back() == '/') {
      continue;
    }
    const mode_t mode = slash == path.size() ? 0700 : 0755;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // The umask may have taken bits away; a new folder has its mode whatever it says.
      UniqueFd made(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made.is_valid() || ::fchmod(made.get(), mode) != 0) {
        return false;
      }
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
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

// A name for the temporary file that no other writer of this process or another picks.
std::string TemporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
         std::to_string(static_cast<unsigned long long>(ticks) & 0xFFFFFF);
}

}  // namespace

CacheFolderStatus OpenCacheFolder(const std::string& path, bool create, UniqueFd& folder) {
  folder.reset();
  if (path.empty() || path.front() != '/' || Climbs(path)) {
    return CacheFolderStatus::NotAbsolute;
  }
  // The folder itself, not what a link names (a trailing "/" would follow one).
  std::string own = path;
  while (own.size() > 1 && own.back() == '/') {
    own.pop_back();
  }
  struct stat st {};
  if (::lstat(own.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return CacheFolderStatus::Link;
    }
    if (!S_ISDIR(st.st_mode)) {
      return CacheFolderStatus::NotAFolder;
    }
  } else if ((errno == ENOENT || errno == ENOTDIR) && create) {
    if (!MakeFolders(own)) {
      return CacheFolderStatus::CreateFailed;
    }
  } else {
    return CacheFolderStatus::OpenFailed;
  }
  folder.reset(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_valid()) {
    return errno == ELOOP ? CacheFolderStatus::Link
           : errno == ENOTDIR ? CacheFolderStatus::NotAFolder
                              : CacheFolderStatus::OpenFailed;
  }
  CacheFolderStatus status = CacheFolderStatus::Ready;
  if (::fstat(folder.get(), &st) != 0) {
    status = CacheFolderStatus::OpenFailed;
  } else if (!S_ISDIR(st.st_mode)) {
    status = CacheFolderStatus::NotAFolder;
  } else if (st.st_uid != ::geteuid()) {
    status = CacheFolderStatus::NotOwned;
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    status = CacheFolderStatus::Writable;
  }
  if (status != CacheFolderStatus::Ready) {
    folder.reset();
  }
  return status;
}

CacheReadStatus ReadCacheFile(int folder, const std::string& name, size_t maxBytes,
                              std::string& content, std::string& why) {
  content.clear();
  // Non-blocking, so that a FIFO put in the file's place cannot hold the reader.
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.is_valid()) {
    if (errno == ENOENT) {
      return CacheReadStatus::Missing;
    }
    why = errno == ELOOP ? "a symbolic link" : ErrnoText(errno);
    return errno == ELOOP ? CacheReadStatus::Refused : CacheReadStatus::Failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = ErrnoText(errno);
    return CacheReadStatus::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return CacheReadStatus::Refused;
  }
  if (st.st_uid != ::geteuid()) {
    why = "owned by another user";
    return CacheReadStatus::Refused;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "writable by its group or others";
    return CacheReadStatus::Refused;
  }
  if (st.st_nlink > 1) {
    why = "a file with more than one name";
    return CacheReadStatus::Refused;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    why = "larger than " + std::to_string(maxBytes) + " bytes";
    return CacheReadStatus::Refused;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      why = ErrnoText(errno);
      content.clear();
      return CacheReadStatus::Failed;
    }
    if (got == 0) {
      return CacheReadStatus::Ok;
    }
    if (content.size() + static_cast<size_t>(got) > maxBytes) {
      // It grew while we read.
      why = "larger than " + std::to_string(maxBytes) + " bytes";
      content.clear();
      return CacheReadStatus::Refused;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
}

bool ReplaceCacheFile(int folder, const std::string& name, std::string_view content, mode_t mode,
                      std::string& why) {
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.is_valid(); ++attempt) {
    temporary = TemporaryName(name);
    fd.reset(::openat(folder, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.is_valid() && errno != EEXIST) {
      break;
    }
  }
  if (!fd.is_valid()) {
    why = ErrnoText(errno);
    return false;
  }
  bool ok = ::fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), content) && ::fsync(fd.get()) == 0;
  int error = errno;
  if (::close(fd.release()) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlinkat(folder, temporary.c_str(), 0);
    why = ErrnoText(error);
    return false;
  }
  // The new name is on disk too.
  ::fsync(folder);
  return true;
}

}  // namespace telemetry
