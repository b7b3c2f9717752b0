#include "wendleConnector/wendleConnectorMacos.h"

namespace telemetry::macos {

WendleConnectorMacos::WendleConnectorMacos(
    const std::shared_ptr<quelt::config::Storage>& settings,
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    std::shared_ptr<SystemInfo> systemInfo, const std::shared_ptr<MetricManager>& metricManager)
    : WendleConnector(settings, loggerGroup, std::move(systemInfo), metricManager) {}

TlmStatus WendleConnectorMacos::Start() {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = Started;
    changed = SetEnabledStatus(EnabledStatusByWendle::Enabled);
  }
  // Subscribers that decide on the status hear of its change, whichever mode subscriber ran
  // first.
  if (changed) {
    NotifySubscribers(EnabledStatusByWendle::Enabled, true);
  }
  return TlmStatus::Success;
}

TlmStatus WendleConnectorMacos::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = Stopped;
  }
  m_stopped.notify_all();
  return TlmStatus::Success;
}

void WendleConnectorMacos::RefreshWendleConfig() {}

}  // namespace telemetry::macos
