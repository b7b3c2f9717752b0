/*
 * Turns SIGINT and SIGTERM into calls on the main dispatch queue: both are blocked, then each gets
 * a source, and the sources share one copy of the callback.
 */
#include "misc/stopSignals.h"

#include <dispatch/dispatch.h>
#include <pthread.h>
#include <signal.h>

#include <memory>

namespace telemetry::misc {

std::vector<int> HandleStopSignalsOnMainQueue(std::function<void(int signalNumber)> onSignal) {
  static const int kSignals[] = {SIGINT, SIGTERM};
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : kSignals) {
    sigaddset(&set, signalNumber);
  }
  // Done before the sources exist, so neither signal ends the process through this thread
  // meanwhile.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Shared by the sources, which live as long as the process.
  auto handler = std::make_shared<const std::function<void(int)>>(std::move(onSignal));
  std::vector<int> failed;
  for (int signalNumber : kSignals) {
    dispatch_source_t source =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(signalNumber), 0,
                               dispatch_get_main_queue());
    if (!source) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signalNumber);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      failed.push_back(signalNumber);
      continue;
    }
    dispatch_source_set_event_handler(source, [handler, signalNumber] {
      // Calling an empty std::function would throw; with one, the signal is taken and ignored.
      if (*handler) {
        (*handler)(signalNumber);
      }
    });
    // A new source is suspended and delivers nothing until resumed, so its handler is set first.
    dispatch_resume(source);
  }
  return failed;
}

}  // namespace telemetry::misc
