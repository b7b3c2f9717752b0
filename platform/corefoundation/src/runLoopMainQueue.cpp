#include "runLoopMainQueue.h"

namespace cf {

// The dispatch main queue is not linked in yet: the main run loop has no queue to serve.
int MainQueueWakeupFd() {
  return -1;
}
void MainQueueDrain() {}

}  // namespace cf
