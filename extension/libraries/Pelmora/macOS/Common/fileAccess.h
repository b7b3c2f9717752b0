// How the module reads and replaces files. The module runs as root and reads files at paths that
// users can influence (reports in their home folders, bundles they install): every read goes
// through readRegularFile, every cache write through replaceFile.
//
// Contract:
//  1. readRegularFile is quelt::ReadRegularFile (base/userFiles.h): no link as the last component
//     followed, a FIFO or device never blocks, only a regular file, read whole up to `limit`
//     bytes; a larger one is refused (EFBIG), not cut.
//  2. replaceFile writes the bytes to a new temporary file in the same folder (created with
//     O_EXCL | O_NOFOLLOW and the given mode), flushes it to the disk and renames it over the
//     path, so that a reader sees the old content or the new, never a part, and a process that
//     dies before the rename leaves the old file as it was. The temporary file is removed on
//     every failure. ReplacementFile is the same in steps, for writers that produce their
//     content piece by piece.
//  3. makeFolders creates every missing folder of a path with the given mode; an existing one is
//     left as it is.
//  4. readRegularFileAt is readRegularFile for a name inside an open folder (AT_FDCWD: a path
//     as readRegularFile takes it; quelt::ReadRegularFileAt). A GuardedFolder is a folder that a user may own, reached
//     from one that the module trusts: `trusted` is opened as named (a folder of the system,
//     or a home folder as the account database names it), then every component of `below`
//     with O_NOFOLLOW, so that a symbolic link anywhere below the trusted folder is refused
//     (ELOOP or ENOTDIR) and never followed. A ".." component is refused (EINVAL). A folder
//     is opened afresh for every use: nothing stays open between uses.
//  5. Nothing is logged; no exception but std::bad_alloc. Any thread; concurrent writers of one
//     path each write a whole version, and the last rename wins.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/userFiles.h"

namespace Pelmora {

// The largest file the module reads unless a caller says otherwise.
inline constexpr size_t kDefaultReadLimit = quelt::kDefaultUserFileLimit;

std::optional<std::string> readRegularFile(const std::string& path,
                                           size_t limit = kDefaultReadLimit,
                                           std::error_code* error = nullptr);

std::optional<std::string> readRegularFileAt(int folder, const std::string& name,
                                             size_t limit = kDefaultReadLimit,
                                             std::error_code* error = nullptr);

// Opens the folder `below` (relative; empty: `base` itself, opened anew) inside the open folder
// `base`, one component at a time and never through a link (rule 4). The descriptor, or -1 with
// errno set.
int openFolderBelow(int base, std::string_view below);

struct GuardedFolder {
  std::string trusted;
  std::string below;

  // The folder's path: `trusted` joined with `below`, the start of the paths of its entries.
  std::string path() const;
  // The folder opened (O_RDONLY | O_DIRECTORY | O_CLOEXEC) as rule 4 says; the descriptor, or
  // -1 with errno set.
  int open() const;
};

// Whether anything (a link included) is at the path.
bool pathExists(const std::string& path);

// Whether the path names a regular file, a link as its last component not followed. Nothing is
// opened, so a FIFO or a device is never touched.
bool isRegularFile(const std::string& path);

bool makeFolders(const std::string& path, mode_t mode = 0755, std::error_code* error = nullptr);

class ReplacementFile {
 public:
  // Opens the temporary file beside `path`; none on failure.
  static std::optional<ReplacementFile> create(const std::string& path, mode_t mode = 0644,
                                               std::error_code* error = nullptr);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~ReplacementFile();

  bool write(std::string_view bytes, std::error_code* error = nullptr);
  // Flushes and renames the temporary file over the path. Once only.
  bool commit(std::error_code* error = nullptr);

 private:
  ReplacementFile(std::string path, std::string temporary, int fd);
  void discard() noexcept;

  std::string m_path;
  std::string m_temporary;
  int m_fd = -1;
};

bool replaceFile(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                 std::error_code* error = nullptr);

}  // namespace Pelmora
