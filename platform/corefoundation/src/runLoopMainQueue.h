// The main run loop's link to the dispatch stand-in's main queue: the main loop, run in a common
// mode, watches the queue's wakeup descriptor and drains the queue on its own thread.
#pragma once

namespace cf {

// The descriptor that is readable while the main queue holds blocks.
int MainQueueWakeupFd();
// Runs the main queue's blocks on the calling thread; returns at once when called from inside
// one of them.
void MainQueueDrain();

}  // namespace cf
