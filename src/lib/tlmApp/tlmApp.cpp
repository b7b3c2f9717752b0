#include "tlmApp/tlmApp.h"

#include <fmt/format.h>
#include <google/protobuf/stubs/common.h>

#include <cstdio>
#include <string>

#include "logForwarder/logForwarder.h"
#include "loopbackForwarder/loopbackForwarder.h"
#include "metrics/metricManager.h"
#include "networkForwarder/networkForwarder.h"
#include "quorvLocalConfig/quorvLocalConfig.h"
#include "processMonitor/processMonitor.h"
#include "remoteServer/remoteServer.h"
#include "sessionMonitor/sessionMonitor.h"
#include "systemInfo/systemInfo.h"
#include "tlmConfig/tlmConfig.h"
#include "tlmCoreDump/tlmCoreDump.h"
#include "tlmLogger/tlmLogMgr.h"
#include "tlmTransaction/transactionController.h"
#include "tlmUserSessionMonitor/tlmUserSessionMonitor.h"
#include "tracker/trackerRegister.h"
#include "trackers/appEventTracker/appEventTracker.h"
#include "trackers/assetInfoTracker/assetInfoTracker.h"
#include "trackers/deviceEventTracker/deviceEventTracker.h"
#include "trackers/displayEventTracker/displayEventTracker.h"
#include "trackers/foregroundTracker/foregroundTracker.h"
#include "trackers/hwDeviceTracker/hwDeviceTracker.h"
#include "trackers/latencyTracker/latencyTracker.h"
#include "trackers/netTracker/netTracker.h"
#include "trackers/osUpdateTracker/osUpdateTracker.h"
#include "trackers/performanceTracker/performanceTracker.h"
#include "trackers/processTracker/processTracker.h"
#include "trackers/serviceTracker/serviceTracker.h"
#include "trackers/timeTracker/timeTracker.h"
#include "trackers/userActionTracker/userActionTracker.h"
#include "trackers/webAppTracker/webAppTracker.h"
#include "utils/cryptTokenUtil.h"
#include "utils/guidutils.h"
#include "wendleConnector/wendleConnector.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> TlmAppDiag::s_logger =
    quelt::log::CreateLogger("telemetry::App");

namespace {

const std::shared_ptr<quelt::log::Logger>& Log() {
  return TlmAppDiag::s_logger;
}

// A console line of the daemon: standard output, flushed at once.
void PrintConsole(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::shared_ptr<quelt::log::LoggerGroup> LoggerGroup() {
  return TlmLogMgr::GetInstance()->GetLoggerGroup();
}

std::shared_ptr<quelt::config::Storage> SettingsStorage() {
  return TlmConfig::GetInstance()->GetSettingsStorage();
}

}  // namespace

TlmApp::TlmApp() = default;

TlmApp::~TlmApp() = default;

void TlmApp::LogNotAvailable(std::string_view component) {
  QUELT_LOG_INFO(Log(), "{} is not available on this platform", component);
}

bool TlmApp::IsEnabled(const quelt::config::options::DeclareOption<bool>& option) {
  return m_options ? m_options->ReadValue(option) : option.defaultValue;
}

int32_t TlmApp::ReadInt(const quelt::config::options::DeclareOption<int>& option) {
  return m_options ? m_options->ReadValue(option) : option.defaultValue;
}

uint32_t TlmApp::GetOSMajorVer() const {
  return m_systemInfo ? m_systemInfo->GetOSMajorVer() : 0;
}

TlmStatus TlmApp::Init(const quelt::PlatformString& configDir, TlmAppFlags flags,
                       std::string_view version, std::string_view commandLine) {
  std::shared_ptr<TlmConfig> config = TlmConfig::GetInstance();
  if (TlmStatus status = config->Init(configDir, nullptr); status != TlmStatus::Success) {
    PrintConsole("error: Failed to initialize config");
    return status;
  }
  std::shared_ptr<quelt::config::Storage> settings = config->GetSettingsStorage();
  std::shared_ptr<quelt::config::Storage> loggers = config->GetLoggersStorage();

  const quelt::PlatformString header(
      fmt::format("## Version:'{}', Commandline: '{}'\n", version, commandLine));
  const quelt::PlatformString footer("## Closing log.\n");
  std::shared_ptr<TlmLogMgr> logMgr = TlmLogMgr::GetInstance();
  if (TlmStatus status = logMgr->Start(settings, loggers, nullptr, header, footer, false);
      status != TlmStatus::Success) {
    PrintConsole("error: Failed to initialize logging");
    return status;
  }
  if (flags.test(TlmAppFlag::Console)) {
    PrintConsole("info: enable console mode");
    logMgr->EnableConsole(true);
  }
  std::shared_ptr<quelt::log::LoggerGroup> group = logMgr->GetLoggerGroup();
  group->AddLogger(TlmAppDiag::s_logger);

  m_metricManager = std::make_shared<MetricManager>(group, settings);
  QUELT_LOG_INFO(Log(), "Telemetry service {} is starting", version);
  config->SetLogger(TlmAppDiag::s_logger);

  if (TlmStatus status = TlmCoreDump::GetInstance()->Init(settings, group, nullptr);
      status != TlmStatus::Success) {
    QUELT_LOG_ERROR(Log(), "Failed to initialize CoreDump, status: {}", status);
    return status;
  }
  if (TlmStatus status = cryptTokenUtil::GenerateNewTokenCryptKey(); status != TlmStatus::Success) {
    QUELT_LOG_ERROR(Log(), "Failed to clean and generate the new crypt key: {}", status);
    return status;
  }

  m_transactionController = std::make_shared<TransactionController>(settings, group);
  m_trackerRegister = TrackerRegister::GetInstance();
  m_quorvLocalConfig = QuorvLocalConfig::CreateInstance(group, config);

  m_systemInfo = std::make_shared<SystemInfo>(settings, group);
  if (TlmStatus status = m_systemInfo->Init(settings, group); status != TlmStatus::Success) {
    QUELT_LOG_ERROR(Log(), "Failed to initialize system info, status: {}", status);
    return status;
  }
  m_wendleConnector = WendleConnector::CreateInstance(settings, group, m_quorvLocalConfig,
                                                      m_systemInfo, m_metricManager);

  m_options = quelt::config::CreateOptionStorage(settings, "TlmAppOptions", 0);
  DefineOptions(m_options);

  if (TlmStatus status = InitRemoteServer(); status != TlmStatus::Success) {
    QUELT_LOG_ERROR(Log(), "Failed to initialize RemoteServer, status: {}", status);
  }
  QUELT_LOG_TRACE(Log(), "Initialized");
  return TlmStatus::Success;
}

void TlmApp::DefineOptions(std::shared_ptr<quelt::config::OptionStorage> options) {
  using namespace tlmAppConfig;
  options->Define(RemoteServerEnabled);
  options->Define(RemoteServerEndpointGuid);
  options->Define(TimeTrackerEnabled);
  options->Define(TimeTrackerNum);
  options->Define(AssetInfoTrackerEnabled);
  options->Define(NetTrackerEnabled);
  options->Define(HWDeviceTrackerEnabled);
  options->Define(DisplayEventTrackerEnabled);
  options->Define(DeviceEventTrackerEnabled);
  options->Define(HttpTrackerEnabled);
  options->Define(OSUpdateTrackerEnabled);
  options->Define(UserActionTrackerEnabled);
  options->Define(AppEventTrackerEnabled);
  options->Define(ProcessTrackerEnabled);
  options->Define(PerformanceTrackerEnabled);
  options->Define(ForegroundTrackerEnabled);
  options->Define(ServiceTrackerEnabled);
  options->Define(LatencyTrackerEnabled);
  options->Define(BatteryTrackerEnabled);
  options->Define(PowerTrackerEnabled);
  options->Define(StorageTrackerEnabled);
  options->Define(WebAppTrackerEnabled);
  options->Define(LogForwarderEnabled);
  options->Define(LoopbackForwarderEnabled);
  options->Define(QuorvTvAgentForwarderEnabled);
  options->Define(QuorvZolForwarderEnabled);
  options->Define(NetworkForwarderEnabled);
  options->Define(SessionMonitorEnabled);
  options->Define(ProcessMonitorEnabled);
  options->Define(KsmNotifierEnabled);
  options->Define(InSessionMonitorEnabled);
  options->Define(InSessionMonitorTestMode);
  options->Define(SessionEventSourceEnabled);
  options->Define(ESMonitorEnabled);
  options->Define(WSMonitorEnabled);
  options->Define(IOPwrMonitorEnabled);
  options->Define(TarnwickEnabled);
}

TlmStatus TlmApp::InitRemoteServer() {
  if (!IsEnabled(tlmAppConfig::RemoteServerEnabled)) {
    return TlmStatus::Success;
  }
  // A configured endpoint that is not a GUID leaves the built-in one, without a message.
  _GUID endpoint = kRemoteServerEndpoint;
  const std::string configured = m_options->ReadValue(tlmAppConfig::RemoteServerEndpointGuid);
  if (!configured.empty()) {
    auto utf8 = quelt::ConvertMultibyteToUtf8(configured, quelt::ConvertStringMode::Exact);
    _TlmUuid uuid{};
    if (utf8 && guidutils::StringToTlmUuid(*utf8, uuid)) {
      endpoint = guidutils::TlmUuidToGuid(uuid);
    }
  }
  m_remoteServer = std::make_shared<RemoteServer>(m_trackerRegister, m_systemInfo);
  return m_remoteServer->Init(endpoint, SettingsStorage(), LoggerGroup());
}

TlmStatus TlmApp::Start() {
  QUELT_LOG_INFO(Log(), "Starting TlmApp");
  std::shared_ptr<quelt::config::Storage> settings = SettingsStorage();
  std::shared_ptr<quelt::log::LoggerGroup> group = LoggerGroup();

  if (m_metricManager) {
    m_metricManager->Start();
  }
  if (m_systemInfo) {
    if (TlmStatus status = m_systemInfo->Start(); status != TlmStatus::Success) {
      return status;
    }
  }
  if (m_quorvLocalConfig) {
    if (TlmStatus status = m_quorvLocalConfig->Start(); status != TlmStatus::Success) {
      return status;
    }
  }
  if (TlmStatus status = StartMonitors(); status != TlmStatus::Success) {
    return status;
  }
  if (m_transactionController) {
    if (TlmStatus status = m_transactionController->Start(); status != TlmStatus::Success) {
      return status;
    }
  }
  if (TlmStatus status = m_trackerRegister->Start(settings, group); status != TlmStatus::Success) {
    return status;
  }
  if (TlmStatus status = RegisterTrackers(); status != TlmStatus::Success) {
    return status;
  }
  if (TlmStatus status = RegisterForwarders(); status != TlmStatus::Success) {
    return status;
  }
  if (m_remoteServer) {
    if (TlmStatus status = m_remoteServer->Start(); status != TlmStatus::Success) {
      QUELT_LOG_ERROR(Log(), "Failed to start RemoteServer, status: {}", status);
      return status;
    }
  }
  CompleteStart();
  QUELT_LOG_INFO(Log(), "Started TlmApp");
  return TlmStatus::Success;
}

TlmStatus TlmApp::Stop() {
  QUELT_LOG_INFO(Log(), "Stopping TlmApp");
  // Every step runs; the first failure among the kept statuses is what the stop reports.
  TlmStatus result = TlmStatus::Success;
  auto keep = [&result](TlmStatus status) {
    if (result == TlmStatus::Success) {
      result = status;
    }
  };
  if (m_remoteServer) {
    m_remoteServer->Stop();
  }
  // A tracker still starting may wait for the session agents: that wait ends now, so that the
  // stop does not wait it out.
  if (m_userSessionMonitor) {
    m_userSessionMonitor->EndWaits();
  }
  if (m_trackerRegister) {
    keep(m_trackerRegister->Stop());
  }
  StopMonitors();
  if (m_quorvLocalConfig) {
    m_quorvLocalConfig->Stop();
  }
  if (m_wendleConnector) {
    m_wendleConnector->Stop();
  }
  if (m_transactionController) {
    keep(m_transactionController->Stop());
  }
  if (m_systemInfo) {
    keep(m_systemInfo->Stop());
  }
  if (m_metricManager) {
    m_metricManager->Stop();
  }
  google::protobuf::ShutdownProtobufLibrary();
  QUELT_LOG_INFO(Log(), "Stopped TlmApp");
  return result;
}

TlmStatus TlmApp::CompleteStart() {
  return TlmStatus::Success;
}

TlmStatus TlmApp::StartMonitors() {
  QUELT_LOG_INFO(Log(), "Starting Monitor");
  std::shared_ptr<quelt::config::Storage> settings = SettingsStorage();
  std::shared_ptr<quelt::log::LoggerGroup> group = LoggerGroup();
  // Created here, started by the platform's step once their sources are wired.
  if (IsEnabled(tlmAppConfig::SessionMonitorEnabled)) {
    m_sessionMonitor = SessionMonitor::CreateInstance(settings, group);
  }
  if (IsEnabled(tlmAppConfig::ProcessMonitorEnabled)) {
    m_processMonitor = ProcessMonitor::CreateInstance(settings, group, m_sessionMonitor);
  }
  if (m_sessionMonitor && IsEnabled(tlmAppConfig::InSessionMonitorEnabled) &&
      GetOSMajorVer() >= 14) {
    m_userSessionMonitor = TlmUserSessionMonitor::CreateInstance(settings, group, m_sessionMonitor);
    // Its platform work follows the session monitor, which the platform's step starts.
    const bool testMode = IsEnabled(tlmAppConfig::InSessionMonitorTestMode);
    if (TlmStatus status = m_userSessionMonitor->Init(testMode); status != TlmStatus::Success) {
      m_userSessionMonitor.reset();
      return status;
    }
    if (TlmStatus status = m_userSessionMonitor->Start(); status != TlmStatus::Success) {
      m_userSessionMonitor->Stop();
      m_userSessionMonitor.reset();
      return status;
    }
  }
  QUELT_LOG_INFO(Log(), "Started Monitor");
  return TlmStatus::Success;
}

TlmStatus TlmApp::StopMonitors() {
  QUELT_LOG_INFO(Log(), "Stopping Monitor");
  // A session monitor runs only with the session event source: one that never started is not
  // stopped (which would only log a wrong state).
  if (m_sessionMonitor && m_sessionMonitor->GetMonitorIsRunning()) {
    m_sessionMonitor->StopMonitor();
  }
  if (m_processMonitor) {
    m_processMonitor->StopMonitor();
  }
  // It runs until stopped: its agents' messages must not reach the trackers as they go.
  if (m_userSessionMonitor) {
    m_userSessionMonitor->Stop();
  }
  QUELT_LOG_INFO(Log(), "Stopped Monitor");
  return TlmStatus::Success;
}

TlmStatus TlmApp::RegisterTrackers() {
  std::shared_ptr<quelt::config::Storage> settings = SettingsStorage();
  std::shared_ptr<quelt::log::LoggerGroup> group = LoggerGroup();

  auto failed = [](const quelt::PlatformString& name, TlmStatus status) {
    QUELT_LOG_ERROR(Log(), "Failed to create tracker {}, status: {}", name, status);
    return status;
  };

  if (IsEnabled(tlmAppConfig::TimeTrackerEnabled)) {
    const int32_t count = ReadInt(tlmAppConfig::TimeTrackerNum);
    for (int32_t i = 0; i < count; ++i) {
      const quelt::PlatformString name(fmt::format("TimeTracker{}", i));
      TlmStatus status = m_trackerRegister->CreateTracker<TimeTracker>(name, settings, group);
      if (status != TlmStatus::Success) {
        return failed(name, status);
      }
    }
  }
  if (IsEnabled(tlmAppConfig::AssetInfoTrackerEnabled)) {
    const quelt::PlatformString name("AssetInfoTracker");
    TlmStatus status =
        m_trackerRegister->CreateTracker<AssetInfoTracker>(name, settings, group, m_systemInfo);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  if (IsEnabled(tlmAppConfig::NetTrackerEnabled)) {
    const quelt::PlatformString name("NetTracker");
    TlmStatus status = m_trackerRegister->CreateTracker<NetTracker>(name, settings, group);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  if (IsEnabled(tlmAppConfig::HWDeviceTrackerEnabled)) {
    const quelt::PlatformString name("HWDeviceTracker");
    TlmStatus status = m_trackerRegister->CreateTracker<HWDeviceTracker>(name, settings, group);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  if (IsEnabled(tlmAppConfig::DisplayEventTrackerEnabled)) {
    const quelt::PlatformString name("DisplayEventTracker");
    TlmStatus status = m_trackerRegister->CreateTracker<DisplayEventTracker>(name, settings, group);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  if (IsEnabled(tlmAppConfig::DeviceEventTrackerEnabled)) {
    const quelt::PlatformString name("DeviceEventTracker");
    TlmStatus status =
        m_trackerRegister->CreateTracker<DeviceEventTracker>(name, settings, group, m_systemInfo);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  if (IsEnabled(tlmAppConfig::WebAppTrackerEnabled)) {
    const quelt::PlatformString name("WebAppTracker");
    TlmStatus status = m_trackerRegister->CreateTracker<WebAppTracker>(
        name, settings, TlmConfig::GetInstance()->GetBrowserExtensionSettingsStorage(), group);
    if (status != TlmStatus::Success) {
      // The daemon goes on without web applications.
      failed(name, status);
    }
  }
  if (IsEnabled(tlmAppConfig::OSUpdateTrackerEnabled)) {
    // Its failure does not keep the later trackers from being created.
    const quelt::PlatformString name("OSUpdateTracker");
    TlmStatus status = m_trackerRegister->CreateTracker<OSUpdateTracker>(
        name, settings, group, m_systemInfo, m_transactionController);
    if (status != TlmStatus::Success) {
      failed(name, status);
    }
  }
  // The user-action tracker needs a session monitor, the application-event and process
  // trackers a process monitor; the existence is tested before the switch is read.
  if (m_sessionMonitor && GetOSMajorVer() >= 14 &&
      IsEnabled(tlmAppConfig::UserActionTrackerEnabled)) {
    const quelt::PlatformString name("UserActionTracker");
    TlmStatus status =
        m_trackerRegister->CreateTracker<UserActionTracker>(name, settings, group, m_sessionMonitor);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  if (m_processMonitor && IsEnabled(tlmAppConfig::AppEventTrackerEnabled)) {
    const quelt::PlatformString name("AppEventTracker");
    TlmStatus status = m_trackerRegister->CreateTracker<AppEventTracker>(
        name, settings, group, m_processMonitor, m_systemInfo, m_transactionController);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  if (m_processMonitor && IsEnabled(tlmAppConfig::ProcessTrackerEnabled)) {
    const quelt::PlatformString name("ProcessTracker");
    TlmStatus status =
        m_trackerRegister->CreateTracker<ProcessTracker>(name, settings, group, m_processMonitor);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  if (IsEnabled(tlmAppConfig::PerformanceTrackerEnabled)) {
    const quelt::PlatformString name("PerformanceTracker");
    TlmStatus status = m_trackerRegister->CreateTracker<PerformanceTracker>(
        name, settings, group, m_processMonitor, m_systemInfo, m_metricManager);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  if (IsEnabled(tlmAppConfig::ForegroundTrackerEnabled)) {
    const quelt::PlatformString name("ForegroundTracker");
    TlmStatus status = m_trackerRegister->CreateTracker<ForegroundTracker>(
        name, settings, group, m_processMonitor, m_systemInfo);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  if (IsEnabled(tlmAppConfig::LatencyTrackerEnabled)) {
    const quelt::PlatformString name("LatencyTracker");
    TlmStatus status = m_trackerRegister->CreateTracker<LatencyTracker>(
        name, settings, TlmConfig::GetInstance()->GetLocalVasqSettingsStorage(), group);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  if (IsEnabled(tlmAppConfig::ServiceTrackerEnabled)) {
    const quelt::PlatformString name("ServiceTracker");
    TlmStatus status = m_trackerRegister->CreateTracker<ServiceTracker>(name, settings, group);
    if (status != TlmStatus::Success) {
      return failed(name, status);
    }
  }
  return TlmStatus::Success;
}

TlmStatus TlmApp::RegisterForwarders() {
  std::shared_ptr<quelt::config::Storage> settings = SettingsStorage();
  std::shared_ptr<quelt::log::LoggerGroup> group = LoggerGroup();

  auto failed = [](const quelt::PlatformString& name, TlmStatus status) {
    QUELT_LOG_ERROR(Log(), "Failed to create forwarder {}, status: {}", name, status);
    return status;
  };

  // The only forwarder whose failure the start outlives: the latency tracker, which alone
  // needs it, then runs without network status.
  if (IsEnabled(tlmAppConfig::NetworkForwarderEnabled)) {
    const quelt::PlatformString name("NetworkForwarder");
    auto created = m_trackerRegister->CreateForwarder<NetworkForwarder>(name, settings, group);
    if (!created) {
      failed(name, created.error());
    }
  }
  if (IsEnabled(tlmAppConfig::LogForwarderEnabled)) {
    const quelt::PlatformString name("LogForwarder");
    auto created = m_trackerRegister->CreateForwarder<LogForwarder>(name, settings, group);
    if (!created) {
      return failed(name, created.error());
    }
  }
  if (IsEnabled(tlmAppConfig::LoopbackForwarderEnabled)) {
    const quelt::PlatformString name("LoopbackForwarder");
    auto created = m_trackerRegister->CreateForwarder<LoopbackForwarder>(
        name, settings, group, m_wendleConnector, m_systemInfo, m_quorvLocalConfig,
        TlmConfig::GetInstance()->GetGpoVasqSettingsStorage());
    if (!created) {
      return failed(name, created.error());
    }
  }
  return TlmStatus::Success;
}

}  // namespace telemetry
