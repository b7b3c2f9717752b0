// The C pair of the application hang kind.
#include "AppEvents/appHangEvents.h"
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"

namespace {
Pelmora::entry::Slot<Pelmora::AppHangEvents> s_appHangEvents;
}

PELMORA_API bool registerAppHangEventsCallback(app_hang_events_callback_t callback,
                                               const char* cacheFolder, uint32_t interval) {
  Pelmora::Logger::logDebug("::registerAppHangEventsCallback with cache %s",
                            Pelmora::entry::printable(cacheFolder));
  const auto folder = Pelmora::entry::cacheFolder(cacheFolder, "registerAppHangEventsCallback");
  if (!folder) {
    return false;
  }
  return s_appHangEvents.fill(
      [&] {
        return std::make_shared<Pelmora::AppHangEvents>(*folder, Pelmora::AppHangReportParser(),
                                                        interval);
      },
      [&](const auto& source) { return source->startListening(callback); });
}

PELMORA_API void unregisterAppHangEventsCallback(void) {
  Pelmora::Logger::logDebug("::unregisterAppHangEventsCallback");
  s_appHangEvents.clear([](const auto& source) { source->stopListening(); });
}
