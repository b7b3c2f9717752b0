#include "trackers/assetInfoTracker/assetInfoTracker.h"

#include <chrono>
#include <utility>

#include "base/weakMethod.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

namespace config = assetInfoTrackerConfig;

const std::shared_ptr<quelt::log::Logger> AssetInfoTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::AssetInfoTracker");

const EventDescriptorList AssetInfoTracker::s_eventsDesc = {
    MakeEventDescriptor<AssetInfoData>("asset_info", EventKind::SnapshotEntity, "asset_info", 2),
};

AssetInfoTracker::AssetInfoTracker(const quelt::PlatformString& name,
                                   const std::shared_ptr<quelt::config::Storage>& settings,
                                   std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                   std::shared_ptr<SystemInfo> systemInfo)
    : Tracker(name, AssetInfoTrackerDiag::s_logger),
      m_loggers(std::move(loggers)),
      m_systemInfo(std::move(systemInfo)) {
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
  }
  m_options = quelt::config::CreateOptionStorage(settings, "AssetInfoTrackerOptions", 0);
  m_options->Define(config::RefreshIntervalSec);
  QUELT_LOG_INFO(m_logger, "Refresh interval in AssetInfoTracker: {}(s)",
                 m_options->ReadValue(config::RefreshIntervalSec));
  m_storageWatcher = quelt::config::CreateStorageWatcher(
      m_options, {quelt::config::Key(config::RefreshIntervalSec.key, '/')});
  auto connection = m_storageWatcher->ConnectWatchEvent(
      [this](const quelt::config::WatchedValues&) { OnIntervalChanged(); });
  if (connection) {
    m_watcherConnection = std::move(*connection);
  }
}

AssetInfoTracker::~AssetInfoTracker() {
  m_watcherConnection.Reset();
  QUELT_LOG_DEBUG(m_logger, "Destroyed");
  m_timer = quelt::task::TimerTask();
  if (m_loggers) {
    m_loggers->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& AssetInfoTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

TlmStatus AssetInfoTracker::OnInit() {
  m_timer = quelt::task::TimerTask(TlmTask::GetExecutor()->CreateTimerTaskContext(
      quelt::WeakMethod(this, &AssetInfoTracker::RaiseAssetInfoEvent)));
  QUELT_LOG_INFO(m_logger, "Finished Init");
  return TlmStatus::Success;
}

int64_t AssetInfoTracker::IntervalNs() {
  const int seconds = m_options->ReadValue(config::RefreshIntervalSec);
  return std::chrono::nanoseconds(std::chrono::seconds(seconds)).count();
}

TlmStatus AssetInfoTracker::OnStart() {
  if (!GetAssetData(m_assetData)) {
    QUELT_LOG_ERROR(m_logger, "Failed to start Asset Info Tracker");
    return TlmStatus::Unexpected;
  }
  const int64_t interval = IntervalNs();
  QUELT_LOG_INFO(
      m_logger, "Starting refresh timer, interval: {}",
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(interval)).count());
  m_timer.Start(0, interval);
  return TlmStatus::Success;
}

void AssetInfoTracker::OnStop(Lock& lock) {
  m_timer.Stop();
  lock.unlock();
  QUELT_LOG_DEBUG(m_logger, "Waiting for refresh timer to stop");
  m_timer.Sync();
  lock.lock();
}

void AssetInfoTracker::OnSubscribeForwarder(const ForwarderPtr&, const EventSubcriptionList&,
                                            StateList& state) {
  state.push_back(MakeEventData<AssetInfoData>(m_assetData));
}

bool AssetInfoTracker::GetAssetData(AssetInfoData& data) {
  if (!m_systemInfo) {
    QUELT_LOG_ERROR(m_logger, "Invalid System info object");
    return false;
  }
  auto timeZone = m_systemInfo->GetTimezone();
  if (!timeZone) {
    QUELT_LOG_ERROR(m_logger, "Failed to get time zone info");
    return false;
  }
  data.m_timeZone = *timeZone;
  auto disk = m_systemInfo->GetDiskInfo();
  if (!disk) {
    QUELT_LOG_ERROR(m_logger, "Failed to get disk info");
    return false;
  }
  data.m_freeSpaceMBytes = disk->freeSpaceMB;
  data.m_freeSpacePercentage = disk->freeSpacePercent;
  data.m_processor = m_systemInfo->GetProcessorVersion();
  data.m_physicalMemoryBytes = m_systemInfo->GetPhysicalMemorySize();
  data.m_systemType = m_systemInfo->GetSystemArch();
  auto bios = m_systemInfo->GetBiosInfo();
  if (!bios) {
    QUELT_LOG_ERROR(m_logger, "Failed to get bios info");
    return false;
  }
  data.m_biosVersion = bios->version;
  // The smallest time point stands for an unknown date; checked before any conversion, which
  // would overflow it.
  if (bios->timestamp == decltype(bios->timestamp)::min()) {
    data.m_biosTimestamp.reset();
  } else {
    data.m_biosTimestamp = std::chrono::time_point_cast<std::chrono::microseconds>(bios->timestamp);
  }
  return true;
}

void AssetInfoTracker::RaiseAssetInfoEvent() {
  AssetInfoData fresh;
  if (!GetAssetData(fresh)) {
    QUELT_LOG_ERROR(m_logger, "Failed to get asset info data");
    return;
  }
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return;
  }
  if (!fresh.Equals(m_assetData)) {
    m_assetData = fresh;
  }
  QUELT_LOG_DEBUG(m_logger, "Raising assetInfo event...");
  fresh = m_assetData;
  RaiseEvent(MakeEventData<AssetInfoData>(std::move(fresh)));
}

void AssetInfoTracker::OnIntervalChanged() {
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return;
  }
  const int64_t interval = IntervalNs();
  QUELT_LOG_INFO(
      m_logger, "Reschedule refresh timer, interval: {}",
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(interval)).count());
  m_timer.Start(0, interval);
}

}  // namespace telemetry
