#include "runLoopMainQueue.h"

#include <dispatch/mainQueueDrain.h>

namespace cf {

int MainQueueWakeupFd() {
  // The dispatch stand-in keeps one descriptor for the whole process.
  static const int fd = dispatch_main_queue_wakeup_fd();
  return fd;
}

void MainQueueDrain() {
  dispatch_main_queue_drain();
}

}  // namespace cf
