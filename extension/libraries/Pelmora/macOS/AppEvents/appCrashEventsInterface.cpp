// The C pair of the application crash kind.
#include "AppEvents/appCrashEvents.h"
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"

namespace {
// Outlives the single calls, so that a later unregister call finds the source that was registered
// here.
Pelmora::entry::Slot<Pelmora::AppCrashEvents> s_appCrashEvents;
}

PELMORA_API bool registerAppCrashEventsCallback(app_crash_events_callback_t callback,
                                                const char* cacheFolder, uint32_t interval) {
  Pelmora::Logger::logDebug("::registerAppCrashEventsCallback with cache %s",
                            Pelmora::entry::printable(cacheFolder));
  // Checked before the source is made, because its constructor already derives the path of its
  // list of handled reports from this folder.
  const auto folder = Pelmora::entry::cacheFolder(cacheFolder, "registerAppCrashEventsCallback");
  if (!folder) {
    return false;
  }
  // The source is made first and then started with the host's callback, whose outcome is the
  // return value. The lambdas refer to this call's locals, so they may not be kept beyond it.
  return s_appCrashEvents.fill(
      [&] {
        return std::make_shared<Pelmora::AppCrashEvents>(*folder, Pelmora::CrashReportParser(),
                                                         interval);
      },
      [&](const auto& source) { return source->startListening(callback); });
}

PELMORA_API void unregisterAppCrashEventsCallback(void) {
  Pelmora::Logger::logDebug("::unregisterAppCrashEventsCallback");
  s_appCrashEvents.clear([](const auto& source) { source->stopListening(); });
}
