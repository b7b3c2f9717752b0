// Files and paths that a user controls, read by a program that may run as root.
//
// Anything under a home folder, an application bundle, /tmp or a report folder may be put there
// by any local user: a link to a device or to another user's file, a FIFO that no one writes, a
// file of gigabytes. Such a file is read only through ReadRegularFile.
//
// Contract:
//  1. ReadRegularFile opens with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, so a symbolic link as the
//     last component is refused and a FIFO or a device never blocks the caller; it then checks
//     with fstat that the descriptor is a regular file and reads it whole, up to `limit` bytes.
//     A file that is (or grows) larger than the limit is refused, not cut, without reading
//     more than one byte past the limit. Failures give none and, when asked, the reason: ENOENT
//     missing, ELOOP a link, EINVAL not a regular file, EFBIG too large, or the error of open
//     or read.
//     ReadRegularFileAt does the same for `name` inside the open folder `folder` (openat;
//     AT_FDCWD: a path as ReadRegularFile takes it).
//  2. BundlePathOf gives the application bundle that holds a path: the path up to and including
//     its first component, from the root down, whose name ends in ".app"; none when no
//     component does. A name that only contains ".app" ("web.application") is no bundle.
//  3. Nothing is logged; no exception but std::bad_alloc. Any thread; no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quelt {

// The largest file read unless a caller says otherwise.
inline constexpr size_t kDefaultUserFileLimit = size_t{16} << 20;

std::optional<std::string> ReadRegularFile(const std::string& path,
                                           size_t limit = kDefaultUserFileLimit,
                                           std::error_code* error = nullptr);

std::optional<std::string> ReadRegularFileAt(int folder, const std::string& name,
                                             size_t limit = kDefaultUserFileLimit,
                                             std::error_code* error = nullptr);

std::optional<std::string_view> BundlePathOf(std::string_view path);

}  // namespace quelt
