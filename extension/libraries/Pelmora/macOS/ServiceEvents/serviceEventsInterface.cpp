// The C pair of the service source.
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"
#include "ServiceEvents/serviceChangeEvents.h"
#include "ServiceEvents/serviceInfoCache.h"
#include "ServiceEvents/serviceUtils.h"

namespace {
Pelmora::entry::Slot<Pelmora::ServiceChangeEvents> s_serviceChangeEvents;
}

PELMORA_API bool registerServiceEventsCallback(service_events_callback_t callback,
                                               const char* cacheFolder, uint32_t interval) {
  Pelmora::Logger::logDebug("::registerServiceEventsCallback with cache %s",
                            Pelmora::entry::printable(cacheFolder));
  const auto folder = Pelmora::entry::cacheFolder(cacheFolder, "registerServiceEventsCallback");
  if (!folder) {
    return false;  // refused and logged: never a cache relative to the working folder
  }
  return s_serviceChangeEvents.fill(
      [&] {
        auto utils = std::make_shared<Pelmora::ServiceUtils>(
            std::make_shared<Pelmora::ServiceInfoCache>(),
            std::make_shared<Pelmora::ServiceCommandUtils>());
        return std::make_shared<Pelmora::ServiceChangeEvents>(*folder, interval, std::move(utils));
      },
      [&](const auto& source) { return source->startListening(callback); });
}

PELMORA_API void unregisterServiceEventsCallback(void) {
  Pelmora::Logger::logDebug(":: unregisterServiceEventsCallback");
  s_serviceChangeEvents.clear([](const auto& source) { source->stopListening(); });
}
