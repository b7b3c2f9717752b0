// The performance tracker: how much of the machine each application uses, as
// "app_resource_consumption" events, one per application of a report. "Performance Counters"
// (the device's counters) is declared but not raised here.
//
// The base class holds the options (read once, when the tracker is made), the choice of the
// top-consumer count and the raising of process records; the platform's class brings the
// records (performanceTrackerMacos.h). The options' top-consumer counts are read and logged
// only: the native module keeps its own most-consuming applications.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/loggerGroup.h"
#include "processMonitor/processMonitor.h"
#include "systemInfo/systemInfo.h"
#include "tracker/tracker.h"
#include "trackers/performanceTracker/performanceTrackerData.h"

namespace telemetry {

class MetricManager;

using ProcessDataList = std::vector<std::shared_ptr<PerformanceTrackerProcessData>>;

class PerformanceTracker : public Tracker {
 public:
  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls: the platform's tracker. The metric manager is not
  // used.
  static std::shared_ptr<PerformanceTracker> Make(
      const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
      std::shared_ptr<quelt::log::LoggerGroup> loggers,
      std::shared_ptr<ProcessMonitor> processMonitor, std::shared_ptr<SystemInfo> systemInfo,
      std::shared_ptr<MetricManager> metricManager);

  PerformanceTracker(const quelt::PlatformString& name,
                     const std::shared_ptr<quelt::config::Storage>& settings,
                     std::shared_ptr<quelt::log::LoggerGroup> loggers,
                     std::shared_ptr<ProcessMonitor> processMonitor,
                     std::shared_ptr<SystemInfo> systemInfo);
  ~PerformanceTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;

  // One "app_resource_consumption" event per record, in list order.
  void RaiseProcessEvent(const ProcessDataList& records);

  uint32_t GetTopConsumerCount() const { return m_topConsumerCount; }
  uint32_t GetSession0TopConsumerCount() const { return m_session0TopConsumerCount; }

 protected:
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
  const std::shared_ptr<SystemInfo> m_systemInfo;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  const std::shared_ptr<ProcessMonitor> m_processMonitor;
  uint32_t m_topConsumerCount = 0;
  uint32_t m_session0TopConsumerCount = 0;
  uint64_t m_samplingInterval = 0;
  uint64_t m_publishInterval = 0;
  bool m_isMultiSessionServer = false;
};

}  // namespace telemetry
