// The C pair of the process source.
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"
#include "ProcessEvents/processEvents.h"

namespace {
Pelmora::entry::Slot<Pelmora::ProcessEvents> s_processEvents;
}

PELMORA_API bool registerProcessEventsCallback(process_events_callback_t callback) {
  Pelmora::Logger::logDebug("::registerProcessEventsCallback");
  return s_processEvents.fill([] { return std::make_shared<Pelmora::ProcessEvents>(); },
                       [&](const auto& source) {
                         // The saved console user first, then the start.
                         Pelmora::entry::ConsoleUser::attach(
                             &s_processEvents,
                             [source](const auto& name) { source->onUserSwitched(name); });
                         if (!source->startListening(callback)) {
                           Pelmora::entry::ConsoleUser::detach(&s_processEvents);
                           return false;
                         }
                         return true;
                       });
}

PELMORA_API void unregisterProcessEventsCallback(void) {
  Pelmora::Logger::logDebug("::unregisterProcessEventsCallback");
  s_processEvents.clear([](const auto& source) {
    Pelmora::entry::ConsoleUser::detach(&s_processEvents);
    source->stopListening();
  });
}
