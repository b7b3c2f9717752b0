#include "disablementMonitor/disablementMonitor.h"

#include <utility>

#include "disablementMonitor/disablementMonitorMacos.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger>& DisablementMonitor::GetLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::DisablementMonitor");
  return s_logger;
}

std::shared_ptr<DisablementMonitor> DisablementMonitor::CreateInstance(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    const std::shared_ptr<quelt::config::Storage>& /*policySettings*/,
    const std::shared_ptr<quelt::config::Storage>& localSettings) {
  return std::make_shared<macos::DisablementMonitorMacos>(loggerGroup, localSettings);
}

DisablementMonitor::DisablementMonitor(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup) {
  if (loggerGroup) {
    try {
      loggerGroup->AddLogger(GetLogger());
    } catch (const std::exception&) {
      // A member of another group already; it keeps logging there.
    }
  }
}

quelt::SignalConnection DisablementMonitor::Subscribe(const Callback& callback) {
  QUELT_LOG_INFO(GetLogger(), "Subscribe disablement change.");
  return m_signal.Connect(callback);
}

bool DisablementMonitor::GetDisablement() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_currentValue;
}

void DisablementMonitor::NotifySubscribers(bool disabled) const {
  QUELT_LOG_INFO(GetLogger(), "Notify disablement change to {}.",
                 disabled ? "disabled" : "enabled");
  m_signal.Emit(disabled);
}

void DisablementMonitor::NotifyInOrder(bool disabled, uint64_t sequence) {
  std::lock_guard<std::mutex> lock(m_notifyMutex);
  if (sequence <= m_notified) {
    return;  // a later change has been notified
  }
  m_notified = sequence;
  NotifySubscribers(disabled);
}
}  // namespace telemetry
