// The user's temporary folder: TMPDIR when it names an absolute path.
#include <stdlib.h>

#include "base/fixedPath.h"
#include "macos/utils/appFiles.h"

namespace telemetry::macos {

quelt::PlatformString GetTemporaryDirectory() {
  const char* folder = ::getenv("TMPDIR");
  if (folder == nullptr || folder[0] != '/') {
    return quelt::FixedPath("/tmp");
  }
  return quelt::PlatformString(folder);
}

}  // namespace telemetry::macos
