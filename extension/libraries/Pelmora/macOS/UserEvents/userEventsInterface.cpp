// The C pair of the user source.
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"
#include "UserEvents/userEvents.h"

namespace {
Pelmora::entry::Slot<Pelmora::UserEvents> s_userEvents;
}

PELMORA_API bool registerUserEventsCallback(user_events_callback_t callback) {
  Pelmora::Logger::logDebug("::registerUserEventsCallback");
  return s_userEvents.fill(
      [] {
        auto source = std::make_shared<Pelmora::UserEvents>();
        source->setSwitchUserCallback(userSwitched);
        return source;
      },
      [&](const auto& source) {
        return source->startListening(callback);
      });
}

PELMORA_API void unregisterUserEventsCallback(void) {
  Pelmora::Logger::logDebug("::unregisterUserEventsCallback");
  s_userEvents.clear([](const auto& source) { source->stopListening(); });
}
