// Skimbel, the per-user UI-events agent, started by launchd in each console user's login. It
// takes no arguments, opens no connection and writes no file: what it finds goes out as
// distributed notifications, what it logs goes to the unified log.
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <signal.h>

#include <string>
#include <vector>

#include "Common/Logger.h"
#include "Skimbel/skimbel.h"
#include "standInControl/standInControl.h"

namespace {

// The agent, for the whole life of the process.
skimbel::Skimbel* events = nullptr;

void onStopSignal(void* context) { static_cast<skimbel::Skimbel*>(context)->stop(); }

dispatch_source_t stopSource(int signalNumber) {
  dispatch_source_t source = dispatch_source_create(
      DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(signalNumber), 0,
      dispatch_get_main_queue());
  dispatch_set_context(source, events);
  dispatch_source_set_event_handler_f(source, onStopSignal);
  dispatch_resume(source);
  return source;
}

}  // namespace

int main() {
  // Whole-program runs drive the platform stand-ins from here on (only under TLM_ROOT).
  std::vector<std::string> controlProblems;
  const auto standInControl =
      telemetry::StandInControl::Start("Skimbel", &controlProblems);
  for (const std::string& problem : controlProblems) {
    Pelmora::Logger::shared().log(Pelmora::LogLevel::error, problem);
  }

  Pelmora::Logger::logInfo("Skimbel start running.");
  events = new skimbel::Skimbel();
  events->start();

  // The signals stop the work, not the process: launchd ends it when the job is unloaded.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  static dispatch_source_t interrupt = stopSource(SIGINT);
  static dispatch_source_t terminate = stopSource(SIGTERM);
  (void)interrupt;
  (void)terminate;

  CFRunLoopRun();
  return 0;
}
