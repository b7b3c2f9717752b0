// brindle's entry: the browser starts it for its companion extension and talks to it over
// standard input and output (the browser's arguments are ignored). It reads one frame per read
// event on the main queue and runs the main run loop until standard input ends, a write to the
// extension fails, or SIGINT or SIGTERM comes; then it closes the daemon connection and exits 0.
//
// Signals: both are read on the main queue (misc/stopSignals.h), so stopping the loop runs as
// ordinary main-queue work, never in signal context. SIGPIPE is ignored: a closed standard
// output shows as a failed write instead.
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "base/standardDescriptors.h"
#include "extensionHelperHost/extensionHelperHost.h"
#include "misc/stopSignals.h"

namespace {

void StopMainLoop() {
  CFRunLoopStop(CFRunLoopGetMain());
}

void SetSignalHandlers() {
  ::signal(SIGPIPE, SIG_IGN);
  // A signal without its source keeps its default action and still ends the program.
  (void)telemetry::misc::HandleStopSignalsOnMainQueue([](int) { StopMainLoop(); });
}

}  // namespace

int main(int, char**) {
  // Before anything opens a descriptor: one opened while 0, 1 or 2 is closed would be taken
  // for standard input or output.
  if (!quelt::OpenStandardDescriptors()) {
    return 0;
  }
  SetSignalHandlers();
  auto host = std::make_shared<telemetry::extensionHelper::ExtensionHelperHost>(false);
  telemetry::extensionHelper::ExtensionHelperHost* const reader = host.get();
  host->SetOutputFailedHandler(
      [] { dispatch_async(dispatch_get_main_queue(), [] { StopMainLoop(); }); });
  if (host->Start() != TlmStatus::Success) {
    // Nothing could be relayed, and the input would never be read.
    return 0;
  }
  dispatch_source_t input =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, STDIN_FILENO, 0, dispatch_get_main_queue());
  if (!input) {
    (void)host->Stop();
    return 0;
  }
  // The source outlives the loop until its cancellation completes: it holds no reference.
  dispatch_source_set_event_handler(input, [reader] {
    if (reader->ReadMessageFromBrowserExtension() == TlmStatus::Complete) {
      StopMainLoop();
    }
  });
  dispatch_source_set_cancel_handler(input, [] { ::close(STDIN_FILENO); });
  dispatch_resume(input);

  CFRunLoopRun();

  (void)host->Stop();
  dispatch_source_cancel(input);
  dispatch_release(input);
  // The client's IPC library stops here, before the process's own teardown.
  host.reset();
  return 0;
}
