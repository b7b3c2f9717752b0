#include "trackers/performanceTracker/performanceTrackerMacos.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace telemetry::macos {

namespace {

constexpr uint32_t kMaxEntries =
    sizeof(resource_consumer_event_t::app_resource_consumer) / sizeof(app_resource_consumer_t);

quelt::PlatformString Text(const char* text) {
  return text != nullptr ? quelt::PlatformString(text) : quelt::PlatformString();
}

}  // namespace

double RoundPercentage(float value) {
  const float scaled = value * 100.0f;
  // The largest single-precision value below one half, with the sign of the product.
  const float half = std::copysign(0.49999997f, scaled);
  const float sum = scaled + half;
  return static_cast<double>(std::trunc(sum) / 100.0f);
}

PerformanceTrackerMacos::PerformanceTrackerMacos(
    const quelt::PlatformString& name, const std::shared_ptr<quelt::config::Storage>& settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers,
    std::shared_ptr<ProcessMonitor> processMonitor, std::shared_ptr<SystemInfo> systemInfo,
    std::shared_ptr<MetricManager>, std::shared_ptr<PerformanceMonitorMacos> monitor)
    : PerformanceTracker(name, settings, loggers, std::move(processMonitor), std::move(systemInfo)),
      m_monitor(monitor ? std::move(monitor)
                        : PerformanceMonitorMacos::GetInstance(settings, loggers)) {}

PerformanceTrackerMacos::~PerformanceTrackerMacos() {
  m_connection.Reset();
}

TlmStatus PerformanceTrackerMacos::OnInit() {
  QUELT_LOG_INFO(m_logger, "Finished Init");
  return TlmStatus::Success;
}

TlmStatus PerformanceTrackerMacos::OnStart() {
  QUELT_LOG_INFO(m_logger, "Starting the performance tracker.");
  m_monitor->Start();
  // The handler holds the tracker plainly: OnStop and the destructor reset it first.
  m_connection = m_monitor->SubscribeProcessPerfEvent(
      [this](resource_consumer_event_t* record) { HandleResourceConsumerEvent(record); });
  QUELT_LOG_INFO(m_logger, "Started the performance tracker.");
  return TlmStatus::Success;
}

void PerformanceTrackerMacos::OnStop(Lock& lock) {
  QUELT_LOG_INFO(m_logger, "Stopping the performance tracker.");
  quelt::SignalConnection connection = std::move(m_connection);
  lock.unlock();
  connection.Reset();
  m_monitor->Stop();
  lock.lock();
  QUELT_LOG_INFO(m_logger, "Stopped the performance tracker.");
}

void PerformanceTrackerMacos::HandleResourceConsumerEvent(const resource_consumer_event_t* record) {
  if (record == nullptr) {
    return;
  }
  uint32_t count = record->app_resource_consumer_count;
  if (count > kMaxEntries) {
    QUELT_LOG_ERROR(m_logger, "A resource report counts {} applications, more than its {}: took {}.",
                    count, kMaxEntries, kMaxEntries);
    count = kMaxEntries;
  }
  ProcessDataList records;
  records.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const app_resource_consumer_t& entry = record->app_resource_consumer[i];
    auto data = std::make_shared<PerformanceTrackerProcessData>();
    data->m_processCount = static_cast<int32_t>(entry.process_count);
    data->m_user = Text(entry.user);
    data->m_name = Text(entry.packageName);
    data->m_processorUsagePercentage = RoundPercentage(entry.cpu_usage_percent);
    data->m_memoryUsagePercentage = RoundPercentage(entry.memory_usage_percent);
    data->m_diskIoBytesSec = static_cast<double>(entry.disk_io_bytes_sec);
    data->m_networkInterfaceBytesSec = static_cast<double>(entry.network_interface_bytes_sec);
    data->m_gpuUsage = {static_cast<double>(entry.gpu_usage0), static_cast<double>(entry.gpu_usage1),
                        static_cast<double>(entry.gpu_usage2)};
    records.push_back(std::move(data));
  }
  {
    Lock lock(m_mutex);
    RaiseProcessEvent(records);
  }
  QUELT_LOG_INFO(m_logger, "Raised process performance event.");
}

}  // namespace telemetry::macos
