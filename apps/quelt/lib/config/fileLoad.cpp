/*
 * Opens configuration files, reads them whole within the size limit and passes the text to a
 * format's mapping function. Reading and the mere opening check share OpenRegularFile, so both
 * accept the same files. LoadWholeFile reduces read errors to two results: a message for a file
 * that is too large, and FileOpenFailure for the rest.
 */
#include "config/fileLoad.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/uniqueAny.h"

namespace quelt::config {

namespace {

using unique_fd =
    unique_any_t<unique_storage<unique_storage_policy<int, decltype(&::close), ::close, int, -1>>>;

std::error_code LastError() {
  return std::error_code(errno, std::generic_category());
}

expected<unique_fd, std::error_code> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return unexpected(LastError());
  }
  // The open descriptor is examined, not the path, so the checks hold for the very file that is
  // read afterwards, even if the path is replaced meanwhile.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    // The code is taken from errno before `fd` is destroyed, as closing the descriptor could
    // change errno.
    return unexpected(LastError());
  }
  if (S_ISDIR(status.st_mode)) {
    return unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if (!S_ISREG(status.st_mode)) {
    return unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return fd;
}

}  // namespace

FileLoadError FileOpenFailure() {
  return FileLoadError(std::error_code(17, std::generic_category()), {});
}

namespace detail {

expected<std::string, std::error_code> ReadConfigFile(const std::string& path) {
  auto fd = OpenRegularFile(path);
  if (!fd) {
    return unexpected(fd.error());
  }
  struct stat status {};
  // This refuses a large file before reading any of it. If fstat fails the load goes on, since the
  // loop below applies the limit by itself.
  if (::fstat(fd->get(), &status) == 0 &&
      static_cast<std::uintmax_t>(status.st_size) > kMaxConfigFileSize) {
    return unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd->get(), buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return unexpected(LastError());
    }
    if (got == 0) {
      break;
    }
    // Tested before appending, so `content` stays within 1048576 bytes. A file of exactly that
    // size passes; one more byte fails.
    if (content.size() + static_cast<std::size_t>(got) > kMaxConfigFileSize) {
      // Grew while being read.
      return unexpected(std::make_error_code(std::errc::file_too_large));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

FileLoadOutcome LoadWholeFile(const std::filesystem::path& path,
                              FileLoadOutcome (*loadData)(const std::string&)) {
  auto text = ReadConfigFile(path.string());
  if (!text) {
    if (text.error() == std::errc::file_too_large) {
      return unexpected(FileLoadError(FileLoadMessage(
          fmt::format("The file is larger than {} bytes, the limit of a configuration file",
                      kMaxConfigFileSize))));
    }
    // A read that fails midway ends here as well, and its own error code is dropped.
    return unexpected(FileOpenFailure());
  }
  return loadData(*text);
}

expected<void, std::error_code> CheckConfigFileOpens(const std::string& path) {
  auto fd = OpenRegularFile(path);
  if (!fd) {
    return unexpected(fd.error());
  }
  return {};
}

PlatformString InvalidKeyWarning(std::string_view name) {
  return fmt::format("Key {} is not valid utf-8", name);
}

PlatformString ConversionWarning(const Key& key) {
  return fmt::format("Failed to convert value for key {}", key);
}

void StoreValue(std::unordered_map<Key, Value>& values, const Key& key, Value value) {
  values.insert_or_assign(key, std::move(value));
}

}  // namespace detail

}  // namespace quelt::config
