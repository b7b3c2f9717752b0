#include "tlmAppMacos.h"

#include "log/logger.h"
#include "macos/esMonitor/esMonitor.h"
#include "tlmLogger/tlmLogMgr.h"

namespace telemetry::macos {

namespace {

const std::shared_ptr<quelt::log::Logger>& Log() {
  return TlmAppDiag::s_logger;
}

}  // namespace

TlmAppMacos::TlmAppMacos() = default;

TlmAppMacos::~TlmAppMacos() = default;

TlmStatus TlmAppMacos::RegisterTrackers() {
  // The network tracker asks the per-user agent for Wi-Fi names through the user-session
  // monitor; neither exists in this build.
  return TlmApp::RegisterTrackers();
}

TlmStatus TlmAppMacos::StartMonitors() {
  if (TlmStatus status = TlmApp::StartMonitors(); status != TlmStatus::Success) {
    return status;
  }
  const uint32_t osMajor = GetOSMajorVer();
  const std::shared_ptr<quelt::log::LoggerGroup> group = TlmLogMgr::GetInstance()->GetLoggerGroup();
  if (IsEnabled(tlmAppConfig::ESMonitorEnabled) && osMajor >= 14) {
    m_esMonitor = ESMonitor::GetInstance(group);
    if (TlmStatus status = m_esMonitor->Start(); status != TlmStatus::Success) {
      // Never started: the stop has nothing to stop.
      m_esMonitor.reset();
      return status;
    }
  }
  if (IsEnabled(tlmAppConfig::SessionEventSourceEnabled) && osMajor >= 14) {
    LogNotAvailable("SessionEventSource");
  }
  const bool wsEnabled = IsEnabled(tlmAppConfig::WSMonitorEnabled);
  if (wsEnabled) {
    QUELT_LOG_INFO(Log(), "Starting WSMonitor");
    LogNotAvailable("WSMonitor");
  } else {
    QUELT_LOG_INFO(Log(), "WSMonitor is disabled. Config enabled: {}, OS Version: {}", wsEnabled,
                   osMajor);
  }
  if (IsEnabled(tlmAppConfig::IOPwrMonitorEnabled)) {
    QUELT_LOG_INFO(Log(), "Starting IOPwrMonitor");
    LogNotAvailable("IOPwrMonitor");
  }
  return TlmStatus::Success;
}

TlmStatus TlmAppMacos::StopMonitors() {
  TlmApp::StopMonitors();
  if (m_esMonitor) {
    m_esMonitor->Stop();
  }
  return TlmStatus::Success;
}

}  // namespace telemetry::macos
