#include "macos/nativeLibMonitor/nativeLib.h"

namespace telemetry::macos {

namespace {

class LinkedLib final : public NativeLib {
 public:
  void RegisterUserEvents(user_events_callback_t callback) override {
    registerUserEventsCallback(callback);
  }
  void UnregisterUserEvents() override { unregisterUserEventsCallback(); }
  void RegisterProcessEvents(process_events_callback_t callback) override {
    registerProcessEventsCallback(callback);
  }
  void UnregisterProcessEvents() override { unregisterProcessEventsCallback(); }
  void RegisterAppChangeEvents(app_change_events_callback_t callback, const char* cacheFolder,
                               uint32_t interval) override {
    registerAppChangeEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterAppChangeEvents() override { unregisterAppChangeEventsCallback(); }
  // The module's crash, hang and unresponsive-application sources are not part of this build
  // yet: their kinds register nothing.
  void RegisterAppCrashEvents(app_crash_events_callback_t, const char*, uint32_t) override {}
  void UnregisterAppCrashEvents() override {}
  void RegisterAppHangEvents(app_hang_events_callback_t, const char*, uint32_t) override {}
  void UnregisterAppHangEvents() override {}
  void RegisterAppUnresponsiveEvents(app_unresponsive_events_callback_t, uint32_t) override {}
  void UnregisterAppUnresponsiveEvents() override {}
  void RegisterSystemUpdateEvents(system_update_events_callback_t callback,
                                  const char* cacheFolder, uint32_t interval) override {
    registerSystemUpdateEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterSystemUpdateEvents() override { unregisterSystemUpdateEventsCallback(); }
  void RegisterSystemCrashEvents(system_crash_events_callback_t, const char*, uint32_t) override {}
  void UnregisterSystemCrashEvents() override {}
  void RegisterServiceEvents(service_events_callback_t callback, const char* cacheFolder,
                             uint32_t interval) override {
    registerServiceEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterServiceEvents() override { unregisterServiceEventsCallback(); }
};

}  // namespace

std::shared_ptr<NativeLib> LinkedNativeLib() {
  return std::make_shared<LinkedLib>();
}

}  // namespace telemetry::macos
