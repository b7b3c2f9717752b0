#include "base/standardDescriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace quelt {

bool OpenStandardDescriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    int opened = -1;
    do {
      opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    } while (opened == -1 && errno == EINTR);
    if (opened == -1) {
      return false;
    }
    // The lower ones are open by now, so the lowest free number is this one.
    if (opened != fd) {
      ::close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace quelt
