#include "quorvLocalConfig/quorvLocalConfig.h"

#include <utility>

namespace telemetry {

const std::shared_ptr<quelt::log::Logger>& QuorvLocalConfig::GetLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::LocalConfig");
  return s_logger;
}

std::shared_ptr<QuorvLocalConfig> QuorvLocalConfig::CreateInstance(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    const std::shared_ptr<TlmConfig>& config) {
  std::shared_ptr<DisablementMonitor> monitor;
  if (config) {
    monitor = DisablementMonitor::CreateInstance(loggerGroup, config->GetGpoVasqSettingsStorage(),
                                                 config->GetLocalVasqSettingsStorage());
  }
  return std::make_shared<posix::QuorvLocalConfigPosix>(loggerGroup, std::move(monitor));
}

QuorvLocalConfig::QuorvLocalConfig(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                                   std::shared_ptr<DisablementMonitor> monitor)
    : m_monitor(std::move(monitor)) {
  if (loggerGroup) {
    try {
      loggerGroup->AddLogger(GetLogger());
    } catch (const std::exception&) {
      // A member of another group already; it keeps logging there.
    }
  }
  // An empty executor: the shared one. The signal is copied into the handler, so a delivery
  // never reaches into a destroyed object.
  m_queue = std::make_unique<TaskQueue<QuorvMode>>(
      [signal = m_signal](QuorvMode mode) { signal.Emit(mode); }, nullptr);
}

QuorvLocalConfig::~QuorvLocalConfig() = default;

quelt::SignalConnection QuorvLocalConfig::Subscribe(const Callback& callback) {
  QUELT_LOG_INFO(GetLogger(), "Subscribe Quorv Mode change.");
  return m_signal.Connect(callback);
}

QuorvMode QuorvLocalConfig::GetQuorvMode() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_mode;
}

void QuorvLocalConfig::SetQuorvMode(QuorvMode mode) {
  if (mode == m_mode) {
    QUELT_LOG_INFO(GetLogger(), "Quorv Mode is still {}.", m_mode);
    return;
  }
  m_mode = mode;
  m_queue->AddTask(mode);
  QUELT_LOG_INFO(GetLogger(), "Quorv Mode is changed to {}.", mode);
}

namespace posix {

QuorvLocalConfigPosix::QuorvLocalConfigPosix(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    std::shared_ptr<DisablementMonitor> monitor)
    : QuorvLocalConfig(loggerGroup, std::move(monitor)) {}

QuorvLocalConfigPosix::~QuorvLocalConfigPosix() {
  // The monitor's callback takes the lock and calls into this object: disconnect first,
  // waiting for a running callback; the queue and the monitor go afterwards.
  quelt::SignalConnection connection;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    connection = std::move(m_monitorConnection);
  }
  connection.Reset();
}

void QuorvLocalConfigPosix::OnConfigChangeCb() {
  if (!m_monitor) {
    return;
  }
  QuorvMode mode = m_monitor->GetDisablement() ? QuorvMode::Disabled : QuorvMode::ZOL;
  SetQuorvMode(mode);
  QUELT_LOG_INFO(GetLogger(), "Quorv Mode status is: {}", mode);
}

TlmStatus QuorvLocalConfigPosix::Start() {
  Lock lock(m_mutex);
  if (m_state != Stopped) {
    return TlmStatus::InvalidState;
  }
  m_state = Starting;
  if (m_monitor) {
    m_monitorConnection = m_monitor->Subscribe([this](bool) {
      Lock callbackLock(m_mutex);
      OnConfigChangeCb();
    });
    // The monitor may notify from its start on this thread, and the callback takes the lock.
    // State 3 keeps other starts and stops out meanwhile.
    lock.unlock();
    TlmStatus status = m_monitor->Start();
    lock.lock();
    if (status != TlmStatus::Success) {
      // Back to stopped, so that a later start can try again.
      quelt::SignalConnection connection = std::move(m_monitorConnection);
      m_state = Stopped;
      lock.unlock();
      connection.Reset();
      return status;
    }
  }
  OnConfigChangeCb();
  m_state = Started;
  QUELT_LOG_INFO(GetLogger(), "Started Local Config Monitors.");
  return TlmStatus::Success;
}

TlmStatus QuorvLocalConfigPosix::Stop() {
  Lock lock(m_mutex);
  if (m_state != Started) {
    return TlmStatus::InvalidState;
  }
  m_state = Stopping;
  if (m_monitor) {
    quelt::SignalConnection connection = std::move(m_monitorConnection);
    lock.unlock();
    // Resetting waits for a running callback, which takes the lock.
    connection.Reset();
    m_monitor->Stop();
    lock.lock();
  }
  m_state = Stopped;
  QUELT_LOG_INFO(GetLogger(), "Stopped Local Config Monitors.");
  return TlmStatus::Success;
}

}  // namespace posix

}  // namespace telemetry
