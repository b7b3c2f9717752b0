// The C pair of the kernel panic kind.
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"
#include "DeviceEvents/systemCrashEvents.h"

namespace {
// Both C functions work on this one slot, which holds the source between registering and
// unregistering.
Pelmora::entry::Slot<Pelmora::SystemCrashEvents> s_systemCrashEvents;
}

PELMORA_API bool registerSystemCrashEventsCallback(system_crash_events_callback_t callback,
                                                   const char* cacheFolder, uint32_t interval) {
  Pelmora::Logger::logDebug("::registerSystemCrashEventsCallback with cache %s",
                            Pelmora::entry::printable(cacheFolder));
  const auto folder =
      Pelmora::entry::cacheFolder(cacheFolder, "registerSystemCrashEventsCallback");
  // Without a usable cache folder the slot is left untouched and the host gets false.
  if (!folder) {
    return false;
  }
  // The first lambda builds the source, the second starts it with the host's callback; the result
  // of fill is what the host receives.
  return s_systemCrashEvents.fill(
      [&] {
        return std::make_shared<Pelmora::SystemCrashEvents>(*folder, Pelmora::PanicReportParser(),
                                                            interval);
      },
      [&](const auto& source) { return source->startListening(callback); });
}

PELMORA_API void unregisterSystemCrashEventsCallback(void) {
  Pelmora::Logger::logDebug("::unregisterSystemCrashEventsCallback");
  // The source is stopped as part of emptying the slot.
  s_systemCrashEvents.clear([](const auto& source) { source->stopListening(); });
}
