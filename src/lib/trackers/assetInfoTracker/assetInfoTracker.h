// The asset information tracker: one snapshot of the machine's asset facts, raised as the
// snapshot entity "asset_info" (key "single") at once when it starts, then every refresh
// interval, again at once when the interval option changes while it runs, and as state to a
// new subscriber that asks for it.
//
// Rules:
//  1. Every fact comes from the daemon's system information. A start whose first reading fails
//     fails (Unexpected) and arms no timer; a refresh whose reading fails raises nothing.
//  2. The stored snapshot's time zone, disk and firmware values are carried by every event and
//     replaced only when a fresh reading is not Equal to it (free space moved by 1024 MB or
//     more, or another compared fact changed); the processor, memory and system type of an
//     event are always those of its own reading.
//  3. The refresh interval is "AssetInfoTracker/RefreshIntervalSec", 60 to 86400 seconds
//     (18000 unset), clamped by the option storage.
//  4. A refresh reads the system without the tracker's mutex and holds it from the state check
//     through the raise; OnStop releases the mutex while it waits for a running refresh.
#pragma once

#include <memory>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "systemInfo/systemInfo.h"
#include "task/taskExecutor.h"
#include "tracker/tracker.h"
#include "trackers/assetInfoTracker/assetInfoData.h"

namespace telemetry {

namespace assetInfoTrackerConfig {
inline constexpr quelt::config::options::DeclareOption<int> RefreshIntervalSec{
    "AssetInfoTracker/RefreshIntervalSec", 18000, 60, 86400};
}  // namespace assetInfoTrackerConfig

struct AssetInfoTrackerDiag {
  // "telemetry::AssetInfoTracker", created without sinks; the tracker adds it to its group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class AssetInfoTracker : public Tracker {
 public:
  static const EventDescriptorList s_eventsDesc;

  AssetInfoTracker(const quelt::PlatformString& name,
                   const std::shared_ptr<quelt::config::Storage>& settings,
                   std::shared_ptr<quelt::log::LoggerGroup> loggers,
                   std::shared_ptr<SystemInfo> systemInfo);
  ~AssetInfoTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;
  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;
  void OnSubscribeForwarder(const ForwarderPtr& forwarder,
                            const EventSubcriptionList& subscriptions, StateList& state) override;

  // Fills `data` from the system information; false (logged) when a fact cannot be read.
  bool GetAssetData(AssetInfoData& data);
  // One refresh (the timer's work).
  void RaiseAssetInfoEvent();

 private:
  void OnIntervalChanged();
  int64_t IntervalNs();

  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<quelt::config::StorageWatcher> m_storageWatcher;
  quelt::SignalConnection m_watcherConnection;
  quelt::task::TimerTask m_timer;
  AssetInfoData m_assetData;  // guarded by m_mutex
  const std::shared_ptr<SystemInfo> m_systemInfo;
};

}  // namespace telemetry
