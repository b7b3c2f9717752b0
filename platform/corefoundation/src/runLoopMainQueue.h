// The main run loop's link to the dispatch main queue.
#pragma once

namespace cf {

// The descriptor that is readable while the main queue holds blocks, or -1 when there is no
// main queue to serve.
int MainQueueWakeupFd();
// Runs the main queue's blocks on the calling thread.
void MainQueueDrain();

}  // namespace cf
