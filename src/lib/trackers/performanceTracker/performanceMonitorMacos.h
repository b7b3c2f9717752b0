// The resource-consumer monitor: hands the native module one C callback with the sampling and
// report intervals of the performance options, and passes every record the module delivers to
// its subscribers.
//
// Contract:
//  1. One instance per process through GetInstance; the first call's storage and logger group
//     are used, and the intervals are read once, then (at least 1 second each: a smaller value
//     is clamped and logged by the option storage). Tests construct their own.
//  2. Start registers the native source (Stopped -> Started), Stop unregisters it; either in
//     the wrong state returns InvalidState and leaves the native module alone. There is no
//     count of starts.
//  3. The native module calls back on its own queue; the record reaches the subscribers of the
//     process instance only while it is started (otherwise an error line), synchronously, and
//     is valid only during the call: a subscriber copies what it keeps.
//  4. Subscriptions do not depend on the state; resetting a connection waits for a running
//     handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Common/PelmoraRecords.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/loggerGroup.h"
#include "macos/nativeLibMonitor/nativeLib.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::macos {

class PerformanceMonitorMacos {
 public:
  using Handler = std::function<void(resource_consumer_event_t*)>;

  static std::shared_ptr<PerformanceMonitorMacos> GetInstance(
      const std::shared_ptr<quelt::config::Storage>& settings,
      const std::shared_ptr<quelt::log::LoggerGroup>& loggers);

  // An empty native module means the linked one.
  PerformanceMonitorMacos(const std::shared_ptr<quelt::config::Storage>& settings,
                          const std::shared_ptr<quelt::log::LoggerGroup>& loggers,
                          std::shared_ptr<NativeLib> nativeLib = nullptr);
  virtual ~PerformanceMonitorMacos();
  PerformanceMonitorMacos(const PerformanceMonitorMacos&) = delete;
  PerformanceMonitorMacos& operator=(const PerformanceMonitorMacos&) = delete;

  TlmStatus Start();
  TlmStatus Stop();
  quelt::SignalConnection SubscribeProcessPerfEvent(Handler handler);

  // The callback handed to the native module: reaches the process instance, if any.
  static void OnResourcesConsumerEventCallback(resource_consumer_event_t* record);
  void HandleResourceConsumerEvent(resource_consumer_event_t* record) const;

  int64_t GetSamplingInterval() const { return m_samplingInterval; }
  int64_t GetPublishInterval() const { return m_publishInterval; }

 private:
  quelt::Signal<resource_consumer_event_t*> m_signal;
  std::atomic<bool> m_started{false};
  const std::shared_ptr<NativeLib> m_nativeLib;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  int64_t m_samplingInterval = 0;
  int64_t m_publishInterval = 0;
};

}  // namespace telemetry::macos
