// The C pair of the application-change kind.
#include "AppEvents/appChangeEvents.h"
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"

namespace {
// Shared by the two functions below: it is how the unregister call reaches the source that the
// register call started.
Pelmora::entry::Slot<Pelmora::AppChangeEvents> s_appChangeEvents;
}

PELMORA_API bool registerAppChangeEventsCallback(app_change_events_callback_t callback,
                                                 const char* cacheFolder, uint32_t interval) {
  Pelmora::Logger::logDebug("::registerAppChangeEventsCallback with cache %s",
                            Pelmora::entry::printable(cacheFolder));
  // A folder that is not accepted ends the registration here, before any generator or source has
  // been made.
  const auto folder = Pelmora::entry::cacheFolder(cacheFolder, "registerAppChangeEventsCallback");
  if (!folder) {
    return false;
  }
  // The first lambda makes the source and the second starts it, and the outcome is returned to the
  // host. Both hold folder, interval and callback by reference, so they may run only while this
  // call is still active.
  return s_appChangeEvents.fill(
      [&] {
        return std::make_shared<Pelmora::AppChangeEvents>(
            Pelmora::AppChangeEventGenerator(Pelmora::AppGenerator(*folder)), interval);
      },
      [&](const auto& source) { return source->startListening(callback); });
}

PELMORA_API void unregisterAppChangeEventsCallback(void) {
  Pelmora::Logger::logDebug("::unregisterAppChangeEventsCallback");
  s_appChangeEvents.clear([](const auto& source) { source->stopListening(); });
}
