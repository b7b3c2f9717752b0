#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "loopbackForwarder/databaseIdentity.h"

namespace telemetry {

quelt::PlatformString DatabaseFileIdentity(const quelt::PlatformString& path) {
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &status) != 0) {
    return fmt::format("{}\n?", path);
  }
  std::string identity =
      fmt::format("{}\n{}:{}:{}", path, status.stx_dev_major, status.stx_dev_minor, status.stx_ino);
  if ((status.stx_mask & STATX_BTIME) != 0) {
    identity += fmt::format(":{}.{:09}", status.stx_btime.tv_sec, status.stx_btime.tv_nsec);
  }
  return identity;
}

}  // namespace telemetry
