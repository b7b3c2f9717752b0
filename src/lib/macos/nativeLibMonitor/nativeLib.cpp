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
  void RegisterAppCrashEvents(app_crash_events_callback_t callback, const char* cacheFolder,
                              uint32_t interval) override {
    registerAppCrashEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterAppCrashEvents() override { unregisterAppCrashEventsCallback(); }
  void RegisterAppHangEvents(app_hang_events_callback_t callback, const char* cacheFolder,
                             uint32_t interval) override {
    registerAppHangEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterAppHangEvents() override { unregisterAppHangEventsCallback(); }
  void RegisterAppUnresponsiveEvents(app_unresponsive_events_callback_t callback,
                                     uint32_t interval) override {
    registerAppUnresponsiveEventsCallback(callback, interval);
  }
  void UnregisterAppUnresponsiveEvents() override { unregisterAppUnresponsiveEventsCallback(); }
  void RegisterSystemUpdateEvents(system_update_events_callback_t callback,
                                  const char* cacheFolder, uint32_t interval) override {
    registerSystemUpdateEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterSystemUpdateEvents() override { unregisterSystemUpdateEventsCallback(); }
  void RegisterSystemCrashEvents(system_crash_events_callback_t callback, const char* cacheFolder,
                                 uint32_t interval) override {
    registerSystemCrashEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterSystemCrashEvents() override { unregisterSystemCrashEventsCallback(); }
  void RegisterServiceEvents(service_events_callback_t callback, const char* cacheFolder,
                             uint32_t interval) override {
    registerServiceEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterServiceEvents() override { unregisterServiceEventsCallback(); }
  void RegisterResourceConsumerEvents(resource_consumer_events_callback_t callback,
                                      uint32_t snapshotInterval, uint32_t reportInterval) override {
    registerResourceConsumerEventsCallback(callback, snapshotInterval, reportInterval);
  }
  void UnregisterResourceConsumerEvents() override { unregisterResourceConsumerEventsCallback(); }
};

}  // namespace

std::shared_ptr<NativeLib> LinkedNativeLib() {
  return std::make_shared<LinkedLib>();
}

}  // namespace telemetry::macos
