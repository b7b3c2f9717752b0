#include "loopbackForwarder/databaseIdentity.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace telemetry {

quelt::PlatformString DatabaseFileIdentity(const quelt::PlatformString& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return fmt::format("{}\n?", path);
  }
  return fmt::format("{}\n{}:{}:{}.{:09}", path, status.st_dev, status.st_ino,
                     status.st_birthtimespec.tv_sec, status.st_birthtimespec.tv_nsec);
}

}  // namespace telemetry
