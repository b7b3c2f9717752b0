// How the programs of the system take SIGINT and SIGTERM: never in signal context.
//
// HandleStopSignalsOnMainQueue blocks both signals on the calling thread and reads each through
// a dispatch signal source on the main queue, whose handler calls `onSignal` with the signal's
// number. So:
//  1. Call it on the main thread before any other thread exists: threads made later inherit
//     the mask, and no thread of the process takes either signal the ordinary way.
//  2. `onSignal` runs as ordinary main-queue work of the main run loop: it may take locks, stop
//     the loop or call into any component. A signal that comes before the loop runs waits on
//     the main queue and is handled as soon as the loop runs.
//  3. A signal whose source cannot be made keeps its default action (it is unblocked again, so
//     it still ends the process); its number is returned so that the caller can say so.
//  4. The sources are kept for the life of the process: a further signal during the stop calls
//     `onSignal` again.
#pragma once

#include <functional>
#include <vector>

namespace telemetry::misc {

std::vector<int> HandleStopSignalsOnMainQueue(std::function<void(int signalNumber)> onSignal);

}  // namespace telemetry::misc
