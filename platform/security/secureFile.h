// File access shared by the key store and the code-signature checks.
//
// Both trust a path by one rule: it is walked from "/" one component at a
// time through folder descriptors, no symbolic link is followed anywhere on
// it, and every folder on the way belongs to root and can be written by
// nobody else. A folder with the sticky bit (such as /tmp) is allowed on the
// way even when everyone may write it: others can add names to it but can
// neither remove nor replace the root-owned entry below it, and that entry is
// checked in turn. Because every check is made on an open descriptor, what
// was checked is what is then read or written.
//
// Everything here is reentrant and keeps no state; nothing is logged.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault.h"

namespace platform::security {

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// A descriptor, or the reason there is none.
struct OpenResult {
  UniqueFd fd;
  Fault fault = Fault::kNone;
};

// True when `st` is a folder that root owns and nobody else may change: not
// writable by group or others, unless the sticky bit is set.
bool IsTrustedFolder(const struct stat& st);

// Opens the folder `path` (absolute, without "..") through the trusted walk.
// When `createMode` is not 0, missing folders are created on the way with
// that mode; the caller checks the last folder's own mode.
// Faults: kParam (bad path), kNotFound, kSymlink, kNotRegular (a component
// is not a folder), kUntrustedFolder, kIo.
OpenResult OpenTrustedFolder(std::string_view path, mode_t createMode = 0);

// Splits an absolute path into its folder and last name; false when the path
// is not absolute, names no file (ends in "/") or holds "." or "..".
bool SplitPath(std::string_view path, std::string* folder, std::string* name);

// Opens the regular file `name` inside the open folder `dir` for reading,
// without following a symbolic link, and fills `st`. Faults: kNotFound,
// kSymlink, kNotRegular, kIo.
OpenResult OpenFileIn(int dir, const std::string& name, struct stat* st);

// Reads the whole open file, refusing more than `maxBytes` (kTooLarge).
Fault ReadAll(int fd, size_t maxBytes, std::vector<uint8_t>* out);

// Writes `data` as the file `name` in the open folder `dir` through a
// temporary file that is flushed to disk and then renamed into place, so a
// reader sees the old file or the whole new one and never a part. The file
// gets exactly `mode`. With `replace` false an existing file is kept and the
// result is kDuplicate.
Fault WriteFileAtomic(int dir, const std::string& name, const uint8_t* data, size_t size,
                      mode_t mode, bool replace);

// `size` bytes as lower-case hexadecimal digits.
std::string HexText(const uint8_t* data, size_t size);

// Prefix of the temporary files of WriteFileAtomic, so that folder listings
// can pass over them and remove ones left behind by a crash.
inline constexpr std::string_view kTempPrefix = ".tmp-";

}  // namespace platform::security
