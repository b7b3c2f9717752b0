// The user's temporary folder as the system keeps it for the user.
#include <unistd.h>

#include <climits>

#include "base/fixedPath.h"
#include "macos/utils/appFiles.h"

namespace telemetry::macos {

quelt::PlatformString GetTemporaryDirectory() {
  char folder[PATH_MAX] = {};
  const size_t length = confstr(_CS_DARWIN_USER_TEMP_DIR, folder, sizeof(folder));
  if (length == 0 || length > sizeof(folder) || folder[0] == '\0') {
    return quelt::FixedPath("/tmp");
  }
  return quelt::PlatformString(folder);
}

}  // namespace telemetry::macos
