// Fixed absolute paths of the system.
//
// Every built-in absolute path (configuration folder, logs, caches, sockets
// under /var/tmp, /Library folders, the tools the system runs) is formed
// through FixedPath(). When the environment variable TLM_ROOT names a folder,
// that folder is put in front of the path, so that a whole installation can
// live in a private tree (tests, demo runs). When TLM_ROOT is unset or empty
// the path is returned exactly as given.
//
// A path a user gives (on a command line, or as a value in a configuration
// file) is used as given and must not be passed through here.
//
// Thread safety: reads the environment on every call; safe to call from any
// thread as long as nobody changes TLM_ROOT while other threads run.
#pragma once

#include <string>
#include <string_view>

namespace quelt {

// The name of the environment variable that relocates the fixed paths.
inline constexpr const char* kFixedPathRootVariable = "TLM_ROOT";

// Returns `path` as this process must use it. Relative paths and empty text
// are returned unchanged.
std::string FixedPath(std::string_view path);

// The relocation folder, without a trailing '/', or empty when none is set.
std::string FixedPathRoot();

}  // namespace quelt
