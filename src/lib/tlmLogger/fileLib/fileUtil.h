// Thin wrappers over the C and POSIX file calls of the log writer.
//
// Log files live in folders that other accounts may be able to write to (the
// per-user session folder is open to everybody), so a log file is never
// opened through a symbolic link and an existing file is only appended to
// when it is a plain file of the calling account with a single name.
//
// None of these functions throws or logs; they may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>

#include "base/expected.h"
#include "base/platformString.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

// Opens the file for appending, creating it with `permissions` when missing
// (O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW|O_CLOEXEC). Refuses, with no stream,
// a final symbolic link, anything but a regular file, a file owned by another
// account and a file with more than one hard link.
std::FILE* TlmOpenFile(const quelt::PlatformString& path, mode_t permissions);

// Deletes the name (a symbolic link itself, never its target); true on success.
bool TlmRemoveFile(const quelt::PlatformString& path);

// 0 when the data or the file is missing, else the number of items written.
std::size_t TlmWriteFile(const void* data, std::size_t size, std::size_t count, std::FILE* file);

bool TlmFlushFile(std::FILE* file);

// False for no file; otherwise closes it, clears the caller's handle and
// says whether the close succeeded.
bool TlmCloseFile(std::FILE*& file);

// The size of the open file on disk (buffered bytes not included), -1 on
// failure.
std::int64_t TlmGetFileSize(std::FILE* file);

// The birth time of the path itself (not of a link's target), in seconds;
// TlmStatus::FileSystemError when its status cannot be read or the file
// system does not record birth times.
quelt::expected<std::time_t, TlmStatus> GetFileCreationTime(const quelt::PlatformString& path);

// Replaces the permissions of a folder that the calling account owns. The
// folder is opened with O_DIRECTORY|O_NOFOLLOW, checked with fstat and
// changed with fchmod, so a link or somebody else's folder is never touched.
// TlmStatus::Success, or TlmStatus::FileSystemError.
TlmStatus TlmChangePermissions(const quelt::PlatformString& path, mode_t permissions);

// Creates the folder with mode 0755 (and, with `parents`, every missing
// parent). An existing folder is success.
std::error_code TlmCreateFolder(const quelt::PlatformString& path, bool parents);

// Bytes available to the calling account on the volume of `folder`, or
// nothing when it cannot be read.
std::optional<std::uint64_t> TlmGetFreeSpace(const quelt::PlatformString& folder);

}  // namespace telemetry
