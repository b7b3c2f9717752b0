// The audit pipe of the platform: a clone device, tuned with ioctl requests.
#include <fcntl.h>
#include <sys/ioctl.h>

#include "Audit/auditReader.h"

namespace Pelmora::audit {

int openPipe(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

int pipeRequest(int descriptor, unsigned long request, void* argument) {
  return ::ioctl(descriptor, request, argument);
}

}  // namespace Pelmora::audit
