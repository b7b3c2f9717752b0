#include "tlmUserSessionMonitorHost/tlmUserSessionMonitorHost.h"

#include <cstdio>
#include <stdexcept>

#include "systemInfo/macos/sysUtils.h"
#include "tlmConfig/tlmConfig.h"
#include "tlmConnection/agentEndpoints.h"
#include "tlmCoreDump/tlmCoreDump.h"
#include "tlmLogger/tlmLogMgr.h"
#include "tlmLogger/tlmLoggerConfig.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "tlmUserSessionMonitorHost/sessionAgentQueries.h"

namespace telemetry::userSessionMonitorHost {

namespace {

constexpr uint32_t kFirstSupportedMajor = 14;

void PrintConsole(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

TlmUserSessionMonitorHost::~TlmUserSessionMonitorHost() {
  // The client first: its callbacks reach this host.
  ReleaseConnectionClient();
  m_watchConnection.Reset();
  m_watcher.reset();
  StopLogger();
  m_options.reset();
}

TlmStatus TlmUserSessionMonitorHost::Init(const quelt::PlatformString& configDir, bool testMode) {
  m_testMode = testMode;
  if (!testMode) {
    auto config = TlmConfig::GetInstance();
    const TlmStatus status = config->Init(configDir, nullptr);
    if (status != TlmStatus::Success) {
      PrintConsole("error: Failed to initialize config");
      return status;
    }
    m_options = quelt::config::CreateOptionStorage(config->GetSettingsStorage(),
                                                   "TlmUserSessionMonitorHost");
    m_options->Define(tlmLoggerConfig::SessionLogEnabled);
    m_watcher =
        quelt::config::CreateStorageWatcher(m_options, {tlmLoggerConfig::SessionLogEnabled.key});
    if (auto connection = m_watcher->ConnectWatchEvent(
            [this](const quelt::config::WatchedValues&) { OnSessionLogSwitch(); })) {
      m_watchConnection = std::move(*connection);
    }
    if (m_options->ReadValue(tlmLoggerConfig::SessionLogEnabled)) {
      const TlmStatus started = StartLogger();
      if (started != TlmStatus::Success) {
        return started;
      }
    }
  }

  const telemetry::macos::OSVersion version = telemetry::macos::SysUtils::GetOSVersion();
  if (version.major < kFirstSupportedMajor) {
    QUELT_LOG_WARN(UserSessionHostDiag::s_logger,
                   "Should not run session monitor host on macOS {}.", version.major);
    return TlmStatus::InvalidVersion;
  }

  auto client = std::make_shared<TlmConnectionClient>(TlmLogMgr::GetInstance()->GetLoggerGroup());
  SetConnectionClient(client);
  return client->Init(
      g_userSessionMonitorGUID, kAgentName,
      [this](std::shared_ptr<TlmMsg> msg) { OnIpcEvent(std::move(msg)); },
      [this](TlmConnectionClient::StreamPtr stream) { OnConnectionClosed(std::move(stream)); },
      m_testMode);
}

void TlmUserSessionMonitorHost::SetConnectionClient(std::shared_ptr<TlmConnectionClient> client) {
  m_connectionClient = std::move(client);
}

void TlmUserSessionMonitorHost::ReleaseConnectionClient() {
  m_connectionClient.reset();
}

void TlmUserSessionMonitorHost::OnConnectionClosed(TlmConnectionClient::StreamPtr) {
  (void)StopRunning();
}

SessionLogState TlmUserSessionMonitorHost::GetSessionLogState() const {
  std::lock_guard lock(m_logMutex);
  return m_logState;
}

void TlmUserSessionMonitorHost::OnSessionLogSwitch() {
  if (!m_options) {
    return;
  }
  if (m_options->ReadValue(tlmLoggerConfig::SessionLogEnabled)) {
    (void)StartLogger();
  } else {
    StopLogger();
  }
}

TlmStatus TlmUserSessionMonitorHost::StartLogger() {
  std::lock_guard lock(m_logMutex);
  if (m_logState == SessionLogState::Running) {
    return TlmStatus::Success;
  }
  auto config = TlmConfig::GetInstance();
  auto logMgr = TlmLogMgr::GetInstance();
  auto settings = config->GetSettingsStorage();
  TlmStatus status =
      logMgr->Start(settings, config->GetLoggersStorage(), nullptr,
                    "## Starting user session log.\n", "## Closing user session log.\n", true);
  if (status != TlmStatus::Success) {
    PrintConsole("error: Failed to start logging");
    return status;
  }
  if (m_logState == SessionLogState::NeverStarted) {
    auto group = logMgr->GetLoggerGroup();
    try {
      group->AddLogger(UserSessionHostDiag::s_logger);
    } catch (const std::logic_error&) {
      // A member of another group already: it keeps logging there.
    }
    config->SetLogger(UserSessionHostDiag::s_logger);
    status = TlmCoreDump::GetInstance()->Init(settings, group, nullptr);
    if (status != TlmStatus::Success) {
      QUELT_LOG_ERROR(UserSessionHostDiag::s_logger, "Failed to initialize CoreDump, status: {}",
                      status);
      return status;
    }
  }
  QUELT_LOG_INFO(UserSessionHostDiag::s_logger,
                 "Telemetry user session monitor host is starting...");
  m_logState = SessionLogState::Running;
  return TlmStatus::Success;
}

void TlmUserSessionMonitorHost::StopLogger() {
  std::lock_guard lock(m_logMutex);
  if (m_logState != SessionLogState::Running) {
    return;
  }
  TlmLogMgr::GetInstance()->Stop();
  m_logState = SessionLogState::Stopped;
}

}  // namespace telemetry::userSessionMonitorHost
