// The C pair of the unresponsive-application kind. The source receives the console user after
// it has started, so that a switch is decided with the start's work done.
#include "AppEvents/appUnresponsiveEvents.h"
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"

namespace {
Pelmora::entry::Slot<Pelmora::AppUnresponsiveEvents> s_appUnresponsiveEvents;
}

PELMORA_API bool registerAppUnresponsiveEventsCallback(
    app_unresponsive_events_callback_t callback, uint32_t) {
  Pelmora::Logger::logDebug(":: registerAppUnresponsiveEventsCallback");
  return s_appUnresponsiveEvents.fill([] { return Pelmora::AppUnresponsiveEvents::create(); },
                               [&](const auto& source) {
                                 source->startListening(callback);
                                 Pelmora::entry::ConsoleUser::attach(
                                     &s_appUnresponsiveEvents, [source](const auto& name) {
                                       source->onUserSwitched(name.value_or(std::string()));
                                     });
                                 return true;
                               });
}

PELMORA_API void unregisterAppUnresponsiveEventsCallback(void) {
  Pelmora::Logger::logDebug(":: unregisterAppUnresponsiveEventsCallback");
  s_appUnresponsiveEvents.clear([](const auto& source) {
    Pelmora::entry::ConsoleUser::detach(&s_appUnresponsiveEvents);
    source->stopListening();
  });
}
