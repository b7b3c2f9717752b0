#include "tlmAppMacos.h"

#include "log/logger.h"
#include "macos/esMonitor/esMonitor.h"
#include "macos/ioPwrMonitor/ioPwrMonitor.h"
#include "macos/nativeLibMonitor/nativeLibMonitor.h"
#include "macos/sessionEventSource/sessionEventSource.h"
#include "macos/wsMonitor/wsMonitor.h"
#include "processMonitor/processMonitorMacos.h"
#include "sessionMonitor/sessionMonitorMacos.h"
#include "tlmLogger/tlmLogMgr.h"
#include "tlmUserSessionMonitor/tlmUserSessionMonitorMacos.h"
#include "tracker/trackerRegister.h"
#include "trackers/netTracker/macos/netTrackerMacos.h"

namespace telemetry::macos {

namespace {

const std::shared_ptr<quelt::log::Logger>& Log() {
  return TlmAppDiag::s_logger;
}

}  // namespace

TlmAppMacos::TlmAppMacos() = default;

TlmAppMacos::~TlmAppMacos() = default;

TlmStatus TlmAppMacos::RegisterTrackers() {
  const TlmStatus status = TlmApp::RegisterTrackers();
  if (status != TlmStatus::Success || !m_userSessionMonitor) {
    return status;
  }
  // The network tracker asks the console user's agent for Wi-Fi names through it.
  if (auto tracker = std::dynamic_pointer_cast<NetTrackerMacos>(
          m_trackerRegister->GetTracker("NetTracker"))) {
    tracker->SetUserSessionMonitor(
        std::dynamic_pointer_cast<TlmUserSessionMonitorMacos>(m_userSessionMonitor));
  }
  return TlmStatus::Success;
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
    m_sessionEventSource = std::make_shared<SessionEventSource>();
    m_sessionEventSource->Init(group);
    m_sessionEventSource->StartListening();
    if (auto sessionMonitor = std::dynamic_pointer_cast<SessionMonitorMacos>(m_sessionMonitor)) {
      sessionMonitor->SetSessionEventSource(m_sessionEventSource);
      sessionMonitor->SetESMonitor(m_esMonitor);
      if (TlmStatus status = sessionMonitor->StartMonitor(); status != TlmStatus::Success) {
        return status;
      }
    }
  }
  const bool wsEnabled = IsEnabled(tlmAppConfig::WSMonitorEnabled);
  if (wsEnabled) {
    QUELT_LOG_INFO(Log(), "Starting WSMonitor");
    m_wsMonitor = WSMonitor::GetInstance(group);
    // It follows the console session to register the workspace's observations anew.
    m_wsMonitor->SetSessionMonitor(m_sessionMonitor);
    m_wsMonitor->Start();
  } else {
    QUELT_LOG_INFO(Log(), "WSMonitor is disabled. Config enabled: {}, OS Version: {}", wsEnabled,
                   osMajor);
  }
  if (auto processMonitor = std::dynamic_pointer_cast<ProcessMonitorMacos>(m_processMonitor)) {
    // Before macOS 14 the native module's process records feed it, from 14 on Endpoint
    // Security (none when that is off). Without a source it keeps the processes it listed.
    processMonitor->SetESMonitor(m_esMonitor);
    processMonitor->SetSystemInfo(m_systemInfo);
    processMonitor->SetNativeLibMonitor(NativeLibMonitor::GetInstance(group));
    if (TlmStatus status = processMonitor->StartMonitor(); status != TlmStatus::Success) {
      // The daemon goes on: a subscriber of the monitor makes it try its source again.
      QUELT_LOG_ERROR(Log(), "The process monitor did not start, status: {}", status);
    }
  }
  if (IsEnabled(tlmAppConfig::IOPwrMonitorEnabled)) {
    QUELT_LOG_INFO(Log(), "Starting IOPwrMonitor");
    m_pwrMonitor = IOPwrMonitor::GetInstance(group);
    m_pwrMonitor->Start();
  }
  return TlmStatus::Success;
}

TlmStatus TlmAppMacos::StopMonitors() {
  TlmApp::StopMonitors();
  if (m_sessionEventSource) {
    m_sessionEventSource->StopListening();
  }
  if (m_esMonitor) {
    m_esMonitor->Stop();
  }
  if (m_wsMonitor) {
    m_wsMonitor->Stop();
  }
  // Every native source stops, whoever registered it.
  if (auto nativeLibMonitor =
          NativeLibMonitor::GetInstance(TlmLogMgr::GetInstance()->GetLoggerGroup())) {
    nativeLibMonitor->Stop();
  }
  // Its worker delivers until it is stopped: nothing may reach the trackers as they go. One
  // whose start failed has nothing to stop.
  if (m_pwrMonitor && m_pwrMonitor->GetState() == IOPwrMonitorState::Started) {
    m_pwrMonitor->Stop();
  }
  return TlmStatus::Success;
}

}  // namespace telemetry::macos
