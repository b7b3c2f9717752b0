// brindle's entry: the browser starts it for its companion extension and talks to it over
// standard input and output (the browser's arguments are ignored). It reads one frame per read
// event on the main queue and runs the main run loop until standard input ends, a write to the
// extension fails, or SIGINT or SIGTERM comes; then it closes the daemon connection and exits 0.
//
// Signals: both are blocked before any other thread exists and read by dispatch signal sources
// on the main queue, so stopping the loop runs as ordinary main-queue work, never in signal
// context. SIGPIPE is ignored: a closed standard output shows as a failed write instead.
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "extensionHelperHost/extensionHelperHost.h"

namespace {

void StopMainLoop() {
  CFRunLoopStop(CFRunLoopGetMain());
}

void SetSignalHandlers() {
  ::signal(SIGPIPE, SIG_IGN);
  static const int kSignals[] = {SIGINT, SIGTERM};
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : kSignals) {
    sigaddset(&set, signalNumber);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (int signalNumber : kSignals) {
    dispatch_source_t source =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(signalNumber), 0,
                               dispatch_get_main_queue());
    if (!source) {
      // Without its source the signal keeps its default action and still ends the program.
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signalNumber);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      continue;
    }
    dispatch_source_set_event_handler(source, [] { StopMainLoop(); });
    // Kept for the life of the process.
    dispatch_resume(source);
  }
}

}  // namespace

int main(int, char**) {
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
