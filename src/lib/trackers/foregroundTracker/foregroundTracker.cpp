#include "trackers/foregroundTracker/foregroundTracker.h"

#include <optional>
#include <utility>

#include "macos/nativeLibMonitor/nativeLibMonitor.h"
#include "macos/wsMonitor/wsMonitor.h"
#include "trackers/foregroundTracker/foregroundTrackerMacos.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> ForegroundTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::ForegroundTracker");

namespace {

constexpr uint64_t kEnrolledUserEmail = static_cast<uint64_t>(EventDescFlag::EnrolledUserEmail);

}  // namespace

const EventDescriptorList ForegroundTracker::s_eventsDesc = {
    MakeEventDescriptor<ForegroundTrackerData>("Application Foreground", EventKind::Event, "apps",
                                               kEnrolledUserEmail),
};

bool ForegroundAppObject::NeedSendAppForegroundEvent() const {
  return m_processId > 0 && m_deactivationMs != 0 &&
         m_deactivationMs - m_activationMs >= foregroundTrackerConfig::kShortestReportedMs &&
         !m_alreadyEnd;
}

std::shared_ptr<ForegroundTracker> ForegroundTracker::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers,
    std::shared_ptr<ProcessMonitor> processMonitor, std::shared_ptr<SystemInfo> systemInfo) {
  std::shared_ptr<macos::IWSMonitor> wsMonitor = macos::WSMonitor::GetInstance(loggers);
  auto nativeLibMonitor = macos::NativeLibMonitor::GetInstance(loggers);
  return std::make_shared<macos::ForegroundTrackerMacos>(
      name, settings, std::move(loggers), std::move(processMonitor), std::move(systemInfo),
      std::move(wsMonitor), std::move(nativeLibMonitor));
}

ForegroundTracker::ForegroundTracker(const quelt::PlatformString& name,
                                     const std::shared_ptr<quelt::config::Storage>& settings,
                                     std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                     std::shared_ptr<ProcessMonitor> processMonitor,
                                     std::shared_ptr<SystemInfo> systemInfo)
    : Tracker(name, ForegroundTrackerDiag::s_logger),
      m_loggers(std::move(loggers)),
      m_processMonitor(std::move(processMonitor)),
      m_systemInfo(std::move(systemInfo)) {
  m_foregroundCache.max_load_factor(1.0F);
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
  }
  m_options = quelt::config::CreateOptionStorage(settings, "ForegroundTrackerOptions", {});
  m_options->Define(foregroundTrackerConfig::Enabled);
  m_watcher = quelt::config::CreateStorageWatcher(
      m_options, {quelt::config::Key(foregroundTrackerConfig::Enabled.key, '/')});
  // The destructor disconnects the handler before anything it reaches goes.
  auto connection =
      m_watcher->ConnectWatchEvent([this](const quelt::config::WatchedValues&) { OnConfigChanged(); });
  if (connection) {
    m_watchConnection = std::move(*connection);
  }
}

ForegroundTracker::~ForegroundTracker() {
  m_watchConnection.Reset();
  if (m_loggers) {
    m_loggers->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& ForegroundTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

void ForegroundTracker::OnConfigChanged() {}

void ForegroundTracker::RaiseForegroundEvent(const std::shared_ptr<ForegroundAppObject>& app) {
  std::shared_ptr<ForegroundTrackerData> record = app->GetForegroundAppEventInfo();
  if (!record) {
    return;
  }
  std::optional<_TlmUuid> eventId;
  if (record->m_eventId) {
    eventId = *record->m_eventId;
  }
  AddDeviceDetail(record);
  QUELT_LOG_DEBUG(m_logger, "Raise foreground event for process: {}, is from tw: {}, app path: {}",
                  app->GetProcessId(), record->m_isLoadedFromTw.value_or(false), record->m_appPath);
  RaiseEvent(MakeEventData<ForegroundTrackerData>(std::move(*record)), eventId);
}

void ForegroundTracker::AddDeviceDetail(const std::shared_ptr<ForegroundTrackerData>& data) const {
  if (!data || !m_systemInfo) {
    QUELT_LOG_ERROR(m_logger, "Invalid foreground event pointer or system info");
    return;
  }
  data->m_processor = m_systemInfo->GetProcessorVersion();
  data->m_systemType = m_systemInfo->GetSystemArch();
  data->m_physicalMemoryBytes = m_systemInfo->GetPhysicalMemorySize();
}

void ForegroundTracker::CleanupCache() {
  m_foregroundCache.clear();
}

}  // namespace telemetry
