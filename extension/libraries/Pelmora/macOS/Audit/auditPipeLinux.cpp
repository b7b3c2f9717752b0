// The audit pipe on Linux: the queues of the BSM stand-in, fed from the FIFO at the pipe's path.
#include <bsm/auditPipe.h>

#include "Audit/auditReader.h"

namespace Pelmora::audit {

int openPipe(const char* path) { return platform::bsm::OpenAuditPipe(path); }

int pipeRequest(int descriptor, unsigned long request, void* argument) {
  return platform::bsm::AuditPipeRequest(descriptor, request, argument);
}

}  // namespace Pelmora::audit
