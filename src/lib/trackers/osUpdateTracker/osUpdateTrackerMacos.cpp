#include "trackers/osUpdateTracker/osUpdateTrackerMacos.h"

#include <mutex>
#include <utility>

#include "base/weakMethod.h"
#include "macos/nativeLibMonitor/nativeLibMonitor.h"
#include "trackers/trackerCommon/nativeRecords.h"
#include "trackers/trackerCommon/nativeSource.h"

namespace telemetry::macos {

OSUpdateTrackerMacos::OSUpdateTrackerMacos(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> storage,
    std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<SystemInfo> systemInfo,
    std::shared_ptr<TransactionController> transactionController,
    std::shared_ptr<NativeLibMonitor> monitor)
    : OSUpdateTracker(name, std::move(loggers), std::move(systemInfo),
                      std::move(transactionController)),
      m_options(quelt::config::CreateOptionStorage(storage, "OSUpdateTrackerOptions", 0)),
      m_nativeLibMonitor(std::move(monitor)) {
  m_options->Define(osUpdateTrackerConfig::CachePath);
  m_options->Define(osUpdateTrackerConfig::OSUpdateSampleInterval);
}

OSUpdateTrackerMacos::~OSUpdateTrackerMacos() {
  m_source.Reset();
}

TlmStatus OSUpdateTrackerMacos::OnInit() {
  QUELT_LOG_INFO(m_logger, "OS Update Tracker is initialized.");
  return TlmStatus::Success;
}

TlmStatus OSUpdateTrackerMacos::OnStart() {
  QUELT_LOG_INFO(m_logger, "Starting os update tracker.");
  const TlmStatus status = m_source.Start(
      m_options->ReadValue(osUpdateTrackerConfig::CachePath), m_logger,
      [this](const std::string& folder) {
        const int interval = m_options->ReadValue(osUpdateTrackerConfig::OSUpdateSampleInterval);
        return m_nativeLibMonitor->SubscribeOSUpdateEvent(
            quelt::WeakMethod(this, &OSUpdateTrackerMacos::HandleOSUpdateEventCallback), folder,
            static_cast<uint32_t>(interval));
      });
  if (status != TlmStatus::Success) {
    return status;
  }
  QUELT_LOG_INFO(m_logger, "Started os update tracker.");
  return TlmStatus::Success;
}

void OSUpdateTrackerMacos::OnStop(Lock& lock) {
  QUELT_LOG_INFO(m_logger, "Stopping os update tracker.");
  m_source.Stop(lock, [this] { m_nativeLibMonitor->UnsubscribeOSUpdateEvent(); });
  QUELT_LOG_INFO(m_logger, "Stopped os update tracker.");
}

void OSUpdateTrackerMacos::HandleOSUpdateEventCallback(system_update_event_t* record) {
  QUELT_LOG_DEBUG(m_logger, "Received native os update event callback.");
  if (record == nullptr) {
    return;
  }
  switch (record->type) {
    case SYSTEM_UPDATE_INSTALL:
      RaiseInstallEvent(record);
      break;
    case SYSTEM_UPDATE_UNINSTALL:
      RaiseUninstallEvent(record);
      break;
    default:
      // Not known to be a removal: reporting it as one would be wrong.
      QUELT_LOG_ERROR(m_logger, "Dropping os update event of unknown type {}, title {}.",
                      record->type, RecordText(record->title));
      break;
  }
}

void OSUpdateTrackerMacos::RaiseInstallEvent(system_update_event_t* record) {
  std::shared_ptr<InstallData> data = MakeEventData<InstallData>();
  if (!data) {
    return;
  }
  AddEventDetail(data, record);
  {
    Lock lock(m_mutex);
    RaiseEvent(data);
  }
  QUELT_LOG_DEBUG(m_logger, "Raise patch install event.");
}

void OSUpdateTrackerMacos::RaiseUninstallEvent(system_update_event_t* record) {
  std::shared_ptr<UninstallData> data = MakeEventData<UninstallData>();
  if (!data) {
    return;
  }
  AddEventDetail(data, record);
  {
    Lock lock(m_mutex);
    RaiseEvent(data);
  }
  QUELT_LOG_DEBUG(m_logger, "Raise patch uninstall event.");
}

void OSUpdateTrackerMacos::AddEventDetail(const std::shared_ptr<OSUpdateEventData>& data,
                                          const system_update_event_t* record) const {
  data->SetEventStatus(EventStatus::Complete);
  data->SetTitle(RecordText(record->title));
  quelt::PlatformString revision = RecordText(record->revisionNumber);
  data->SetRevisionNumber(revision.empty() ? quelt::PlatformString("Unknown")
                                           : std::move(revision));
  if (record->timestamp != 0) {
    data->SetTriggerTime(TimePointFromMilliseconds(record->timestamp));
  }
}

}  // namespace telemetry::macos
