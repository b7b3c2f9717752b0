// The native module's C interface as the native-module monitor calls it: one register and one
// unregister call per event kind, behind one small interface, so that a test can put a
// recording fake in its place.
//
// Contract: the calls are those of Common/Pelmora.h, with its rules (a register call for a
// filled slot does nothing, an unregister call for an empty one does nothing, a cache folder
// is valid only during the call). A register call answers whether the kind's source runs
// afterwards: false when the module refused it or it could not start. The monitor calls one kind at a time, never from inside a
// callback of that kind.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/Pelmora.h"

namespace telemetry::macos {

class NativeLib {
 public:
  virtual ~NativeLib() = default;

  virtual bool RegisterUserEvents(user_events_callback_t callback) = 0;
  virtual void UnregisterUserEvents() = 0;
  virtual bool RegisterProcessEvents(process_events_callback_t callback) = 0;
  virtual void UnregisterProcessEvents() = 0;
  virtual bool RegisterAppChangeEvents(app_change_events_callback_t callback,
                                       const char* cacheFolder, uint32_t interval) = 0;
  virtual void UnregisterAppChangeEvents() = 0;
  virtual bool RegisterAppCrashEvents(app_crash_events_callback_t callback,
                                      const char* cacheFolder, uint32_t interval) = 0;
  virtual void UnregisterAppCrashEvents() = 0;
  virtual bool RegisterAppHangEvents(app_hang_events_callback_t callback,
                                     const char* cacheFolder, uint32_t interval) = 0;
  virtual void UnregisterAppHangEvents() = 0;
  virtual bool RegisterAppUnresponsiveEvents(app_unresponsive_events_callback_t callback,
                                             uint32_t interval) = 0;
  virtual void UnregisterAppUnresponsiveEvents() = 0;
  virtual bool RegisterSystemUpdateEvents(system_update_events_callback_t callback,
                                          const char* cacheFolder, uint32_t interval) = 0;
  virtual void UnregisterSystemUpdateEvents() = 0;
  virtual bool RegisterSystemCrashEvents(system_crash_events_callback_t callback,
                                         const char* cacheFolder, uint32_t interval) = 0;
  virtual void UnregisterSystemCrashEvents() = 0;
  virtual bool RegisterServiceEvents(service_events_callback_t callback, const char* cacheFolder,
                                     uint32_t interval) = 0;
  virtual void UnregisterServiceEvents() = 0;
  virtual bool RegisterResourceConsumerEvents(resource_consumer_events_callback_t callback,
                                              uint32_t snapshotInterval,
                                              uint32_t reportInterval) = 0;
  virtual void UnregisterResourceConsumerEvents() = 0;
  // The module's own log lines go to `collector` from now on (it is called at once with the
  // module's line that says so), and to the unified log again after the unregister call.
  virtual void RegisterLogsCollector(logs_collector_t collector) = 0;
  virtual void UnregisterLogsCollector() = 0;
};

// The native module linked into this program.
std::shared_ptr<NativeLib> LinkedNativeLib();

}  // namespace telemetry::macos
