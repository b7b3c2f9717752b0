// The macOS performance tracker: every application entry of the native module's
// resource-consumer report becomes one "app_resource_consumption" event.
//
// Rules:
//  1. Each start starts the process's resource-consumer monitor (which registers the native
//     source with the intervals it read when it was made) and subscribes the handler; each stop
//     resets the subscription and stops the monitor, with the tracker's mutex released
//     meanwhile (the reset waits for a running handler, which may be waiting for that mutex).
//  2. The handler runs on the native module's queue. It copies the entries out of the report
//     without a lock (at most the 50 of the array: a larger count is logged and cut; a missing
//     text is the empty text) and raises them, in the report's order, with the mutex held.
//  3. An entry's percentages are rounded to two decimals in single precision, halves away from
//     zero; the byte rates and GPU usages are widened unchanged; "version" is empty and the
//     event has no identifier. The report's device totals are not used.
#pragma once

#include <memory>

#include "Common/PelmoraRecords.h"
#include "base/signal.h"
#include "trackers/performanceTracker/performanceMonitorMacos.h"
#include "trackers/performanceTracker/performanceTracker.h"

namespace telemetry::macos {

// The two-decimal rounding of the reported percentages.
double RoundPercentage(float value);

class PerformanceTrackerMacos : public PerformanceTracker {
 public:
  // An empty monitor means the process's own.
  PerformanceTrackerMacos(const quelt::PlatformString& name,
                          const std::shared_ptr<quelt::config::Storage>& settings,
                          std::shared_ptr<quelt::log::LoggerGroup> loggers,
                          std::shared_ptr<ProcessMonitor> processMonitor,
                          std::shared_ptr<SystemInfo> systemInfo,
                          std::shared_ptr<MetricManager> metricManager,
                          std::shared_ptr<PerformanceMonitorMacos> monitor = nullptr);
  ~PerformanceTrackerMacos() override;

  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

  void HandleResourceConsumerEvent(const resource_consumer_event_t* record);

 private:
  std::shared_ptr<PerformanceMonitorMacos> m_monitor;
  quelt::SignalConnection m_connection;  // guarded by m_mutex; empty while stopped
};

}  // namespace telemetry::macos
