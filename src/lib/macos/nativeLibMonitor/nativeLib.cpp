#include "macos/nativeLibMonitor/nativeLib.h"

namespace telemetry::macos {

namespace {

class LinkedLib final : public NativeLib {
 public:
  bool RegisterUserEvents(user_events_callback_t callback) override {
    return registerUserEventsCallback(callback);
  }
  void UnregisterUserEvents() override { unregisterUserEventsCallback(); }
  bool RegisterProcessEvents(process_events_callback_t callback) override {
    return registerProcessEventsCallback(callback);
  }
  void UnregisterProcessEvents() override { unregisterProcessEventsCallback(); }
  bool RegisterAppChangeEvents(app_change_events_callback_t callback, const char* cacheFolder,
                               uint32_t interval) override {
    return registerAppChangeEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterAppChangeEvents() override { unregisterAppChangeEventsCallback(); }
  bool RegisterAppCrashEvents(app_crash_events_callback_t callback, const char* cacheFolder,
                              uint32_t interval) override {
    return registerAppCrashEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterAppCrashEvents() override { unregisterAppCrashEventsCallback(); }
  bool RegisterAppHangEvents(app_hang_events_callback_t callback, const char* cacheFolder,
                             uint32_t interval) override {
    return registerAppHangEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterAppHangEvents() override { unregisterAppHangEventsCallback(); }
  bool RegisterAppUnresponsiveEvents(app_unresponsive_events_callback_t callback,
                                     uint32_t interval) override {
    return registerAppUnresponsiveEventsCallback(callback, interval);
  }
  void UnregisterAppUnresponsiveEvents() override { unregisterAppUnresponsiveEventsCallback(); }
  bool RegisterSystemUpdateEvents(system_update_events_callback_t callback,
                                  const char* cacheFolder, uint32_t interval) override {
    return registerSystemUpdateEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterSystemUpdateEvents() override { unregisterSystemUpdateEventsCallback(); }
  bool RegisterSystemCrashEvents(system_crash_events_callback_t callback, const char* cacheFolder,
                                 uint32_t interval) override {
    return registerSystemCrashEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterSystemCrashEvents() override { unregisterSystemCrashEventsCallback(); }
  bool RegisterServiceEvents(service_events_callback_t callback, const char* cacheFolder,
                             uint32_t interval) override {
    return registerServiceEventsCallback(callback, cacheFolder, interval);
  }
  void UnregisterServiceEvents() override { unregisterServiceEventsCallback(); }
  bool RegisterResourceConsumerEvents(resource_consumer_events_callback_t callback,
                                      uint32_t snapshotInterval, uint32_t reportInterval) override {
    return registerResourceConsumerEventsCallback(callback, snapshotInterval, reportInterval);
  }
  void UnregisterResourceConsumerEvents() override { unregisterResourceConsumerEventsCallback(); }
  void RegisterLogsCollector(logs_collector_t collector) override {
    registerLogsCollectorCallback(collector);
  }
  void UnregisterLogsCollector() override { unregisterLogsCollectorCallback(); }
};

}  // namespace

std::shared_ptr<NativeLib> LinkedNativeLib() {
  return std::make_shared<LinkedLib>();
}

}  // namespace telemetry::macos
