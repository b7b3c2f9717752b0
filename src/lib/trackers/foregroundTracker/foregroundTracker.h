// The foreground tracker: how long each application stays in front, as "Application
// Foreground" (foregroundTrackerData.h), for periods longer than 5000 ms.
//
// The shared part holds the option storage, the cache of timing objects (one per process id in
// front, or last seen in front), the raising and the device fields; the platform part
// (foregroundTrackerMacos.h) subscribes to the inputs and times the periods.
//
// Rules:
//  1. The cache and the timing objects in it are guarded by the tracker's mutex.
//  2. A period is reported when its process id is above 0, it has ended (deactivation time not
//     0), it lasted at least 5001 ms (both times cut to whole milliseconds before they are
//     subtracted) and it was not handled before.
//  3. RaiseForegroundEvent builds the record from the timing object, adds the device fields
//     (processor, system type, physical memory; absent without system information) and
//     raises it; it may run with the tracker's mutex held.
//  4. "ForegroundTracker/Enabled" is watched in the tracker's option storage; a change reaches
//     OnConfigChanged, which does nothing: whether the tracker exists is the application's
//     decision at its start.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "processMonitor/processMonitor.h"
#include "systemInfo/systemInfo.h"
#include "tracker/tracker.h"
#include "trackers/foregroundTracker/foregroundTrackerData.h"

namespace telemetry {

namespace foregroundTrackerConfig {
inline constexpr quelt::config::options::DeclareOption<bool> Enabled{"ForegroundTracker/Enabled",
                                                                     true};
// Periods of this length or shorter are not reported.
inline constexpr int64_t kShortestReportedMs = 5001;
}  // namespace foregroundTrackerConfig

struct ForegroundTrackerDiag {
  // "telemetry::ForegroundTracker", created without sinks; the tracker adds it to its group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

// The timing of one process's period in front.
class ForegroundAppObject {
 public:
  explicit ForegroundAppObject(int64_t processId) : m_processId(processId) {}
  virtual ~ForegroundAppObject() = default;
  ForegroundAppObject(const ForegroundAppObject&) = delete;
  ForegroundAppObject& operator=(const ForegroundAppObject&) = delete;

  // A new record of the period; only called with a process object set.
  virtual std::shared_ptr<ForegroundTrackerData> GetForegroundAppEventInfo() const = 0;
  // Rule 2.
  bool NeedSendAppForegroundEvent() const;

  int64_t GetProcessId() const { return m_processId; }
  bool HasProcessObject() const { return m_processObject != nullptr; }
  int64_t GetActivationMs() const { return m_activationMs; }
  int64_t GetDeactivationMs() const { return m_deactivationMs; }

 protected:
  bool m_alreadyEnd = false;
  const int64_t m_processId;
  uint64_t m_creationTime = 0;  // microseconds since 1970; 0 when unknown
  TlmTimePoint m_activationTime{};
  int64_t m_activationMs = 0;
  int64_t m_deactivationMs = 0;  // 0 while in front
  std::shared_ptr<ProcessObject> m_processObject;
};

class ForegroundTracker : public Tracker {
 public:
  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls: the platform tracker over the process's workspace
  // and native-module monitors.
  static std::shared_ptr<ForegroundTracker> Make(
      const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
      std::shared_ptr<quelt::log::LoggerGroup> loggers,
      std::shared_ptr<ProcessMonitor> processMonitor, std::shared_ptr<SystemInfo> systemInfo);

  ForegroundTracker(const quelt::PlatformString& name,
                    const std::shared_ptr<quelt::config::Storage>& settings,
                    std::shared_ptr<quelt::log::LoggerGroup> loggers,
                    std::shared_ptr<ProcessMonitor> processMonitor,
                    std::shared_ptr<SystemInfo> systemInfo);
  ~ForegroundTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;
  virtual void OnConfigChanged();

  // Rule 3.
  void RaiseForegroundEvent(const std::shared_ptr<ForegroundAppObject>& app);
  // Fills the three device fields from the system information; without a record or system
  // information logs an error and leaves them absent.
  void AddDeviceDetail(const std::shared_ptr<ForegroundTrackerData>& data) const;
  // Drops every timing object without an event; with the tracker's mutex held.
  void CleanupCache();

 protected:
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  // Guarded by m_mutex.
  std::unordered_map<int64_t, std::shared_ptr<ForegroundAppObject>> m_foregroundCache;
  const std::shared_ptr<ProcessMonitor> m_processMonitor;
  const std::shared_ptr<SystemInfo> m_systemInfo;
  uint32_t m_subscriptionKey = 0;  // guarded by m_mutex

 private:
  std::shared_ptr<quelt::config::StorageWatcher> m_watcher;
  quelt::SignalConnection m_watchConnection;
};

}  // namespace telemetry
