#include "trackers/performanceTracker/performanceTracker.h"

#include <optional>
#include <utility>

#include "misc/serverUtil.h"
#include "trackers/performanceTracker/performanceTrackerConfig.h"
#include "trackers/performanceTracker/performanceTrackerDiag.h"
#include "trackers/performanceTracker/performanceTrackerMacos.h"

namespace telemetry {

namespace config = performanceTrackerConfig;

const EventDescriptorList PerformanceTracker::s_eventsDesc = {
    MakeEventDescriptor<PerformanceTrackerProcessData>("app_resource_consumption",
                                                       EventKind::Event, "resource_consumption"),
    MakeEventDescriptor<PerformanceTrackerDeviceData>("Performance Counters", EventKind::Event,
                                                      "device_performance", 2),
};

std::shared_ptr<PerformanceTracker> PerformanceTracker::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers,
    std::shared_ptr<ProcessMonitor> processMonitor, std::shared_ptr<SystemInfo> systemInfo,
    std::shared_ptr<MetricManager> metricManager) {
  return std::make_shared<macos::PerformanceTrackerMacos>(
      name, settings, std::move(loggers), std::move(processMonitor), std::move(systemInfo),
      std::move(metricManager));
}

PerformanceTracker::PerformanceTracker(const quelt::PlatformString& name,
                                       const std::shared_ptr<quelt::config::Storage>& settings,
                                       std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                       std::shared_ptr<ProcessMonitor> processMonitor,
                                       std::shared_ptr<SystemInfo> systemInfo)
    : Tracker(name, PerformanceTrackerDiag::s_logger),
      m_loggers(std::move(loggers)),
      m_systemInfo(std::move(systemInfo)),
      m_processMonitor(std::move(processMonitor)) {
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
    m_loggers->AddLogger(PerformanceTrackerDiag::s_selfMonitoringlogger);
  }
  m_options = quelt::config::CreateOptionStorage(settings, "PerformanceTrackerOptions", {});
  m_options->Define(config::MultiSessionTopN);
  m_options->Define(config::DesktopTopN);
  m_options->Define(config::Session0TopN);
  m_options->Define(config::SamplingInterval);
  m_options->Define(config::PublishInterval);
  if (serverUtil::IsTerminalServer()) {
    m_isMultiSessionServer = serverUtil::HasTorvaneProtocolProvider();
  }
  if (m_isMultiSessionServer) {
    m_topConsumerCount = static_cast<uint32_t>(m_options->ReadValue(config::MultiSessionTopN));
    QUELT_LOG_TRACE(m_logger, "Using the MultiSession Server configuration for PerformanceTracker.");
  } else {
    m_topConsumerCount = static_cast<uint32_t>(m_options->ReadValue(config::DesktopTopN));
    QUELT_LOG_TRACE(m_logger,
                    "Using the SingleSession Desktop configuration for PerformanceTracker.");
  }
  m_session0TopConsumerCount = static_cast<uint32_t>(m_options->ReadValue(config::Session0TopN));
  m_samplingInterval = static_cast<uint64_t>(
      static_cast<int64_t>(m_options->ReadValue(config::SamplingInterval)));
  m_publishInterval = static_cast<uint64_t>(
      static_cast<int64_t>(m_options->ReadValue(config::PublishInterval)));
  QUELT_LOG_INFO(m_logger,
                 "topCounsumerCount: {}, session0TopConsumerCount: {}, samplingInterval: {}s, "
                 "publishInterval: {}s",
                 m_topConsumerCount, m_session0TopConsumerCount, m_samplingInterval,
                 m_publishInterval);
}

// The loggers stay in the group: the process's resource-consumer monitor writes to one of them.
PerformanceTracker::~PerformanceTracker() = default;

const EventDescriptorList& PerformanceTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

void PerformanceTracker::RaiseProcessEvent(const ProcessDataList& records) {
  for (const auto& record : records) {
    if (!record) {
      continue;
    }
    std::optional<_TlmUuid> id;
    if (record->m_eventId) {
      id = *record->m_eventId;
    }
    RaiseEvent(MakeEventData<PerformanceTrackerProcessData>(*record), id);
  }
}

}  // namespace telemetry
