// The C pair of the operating-system update kind.
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"
#include "systemUpdateEvents.h"

namespace {
Pelmora::entry::Slot<Pelmora::SystemUpdateEvents> s_systemUpdateEvents;
}

PELMORA_API bool registerSystemUpdateEventsCallback(system_update_events_callback_t callback,
                                                    const char* cacheFolder, uint32_t interval) {
  Pelmora::Logger::logDebug("::registerSystemUpdateEventsCallback with cache %s",
                            Pelmora::entry::printable(cacheFolder));
  // Checked before the slot is touched, so a refused folder neither creates a source nor disturbs
  // an existing one.
  const auto folder =
      Pelmora::entry::cacheFolder(cacheFolder, "registerSystemUpdateEventsCallback");
  if (!folder) {
    return false;
  }
  // An interval of 0 is not caught here: it converts exactly to a double and is left for
  // startListening to refuse.
  return s_systemUpdateEvents.fill(
      [&] { return std::make_shared<Pelmora::SystemUpdateEvents>(*folder, interval); },
      [&](const auto& source) { return source->startListening(callback); });
}

PELMORA_API void unregisterSystemUpdateEventsCallback(void) {
  Pelmora::Logger::logDebug(":: unregisterSystemUpdateEventsCallback");
  // stopListening does its work on the source's queue, so its return alone does not mean that a
  // running callback has finished.
  s_systemUpdateEvents.clear([](const auto& source) { source->stopListening(); });
}
