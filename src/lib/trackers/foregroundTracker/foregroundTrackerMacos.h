// The macOS foreground tracker: activations and deactivations from the workspace monitor (from
// macOS 14 on, or without system information) or from the native module's process records
// 210 and 211 (before macOS 14), and exits from the process monitor.
//
// Rules:
//  1. Each start subscribes to the input of the running OS and to the process monitor (a new
//     key each time); each stop unsubscribes, releasing the tracker's mutex meanwhile (the
//     sources wait for running handlers, which may wait for that mutex), and empties the cache
//     without events. On the workspace path a start without a workspace monitor fails with
//     InvalidState; with "MacWSMonitor/Enabled" off the start warns that nothing will be timed,
//     since the daemon does not run the workspace monitor then.
//  2. An activation makes a new timing object for its process id, replacing any earlier one of
//     that id without an event, and looks the process object up in the process monitor. The
//     activation of one application does not end another's period.
//  3. A deactivation ends the period of its process id: without a timing object it logs an
//     error; without a process object (looked up again) it logs an error and keeps the timing
//     object for a later try; else it reports the period when due and drops the object.
//  4. An exit from the process monitor ends the period of a cached process id at the moment it
//     is handled, with the exit's process object when the timing object has none; a timing
//     object whose process exited leaves the cache in every case, so process ids are not kept
//     for good.
//  5. Workspace events with a process id below 1 (the screen saver's) are ignored. The time of
//     a native record is the moment it is handled.
//  6. Handlers hold the tracker weakly: one that outlives the tracker does nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/PelmoraRecords.h"
#include "base/signal.h"
#include "macos/nativeLibMonitor/nativeLibMonitor.h"
#include "macos/wsMonitor/wsMonitor.h"
#include "processMonitor/processMonitorMacos.h"
#include "trackers/foregroundTracker/foregroundTracker.h"

namespace telemetry {

namespace foregroundTrackerConfig {
// The application's switch of the workspace monitor, read to warn at the start.
inline constexpr quelt::config::options::DeclareOption<bool> WSMonitorEnabled{
    "MacWSMonitor/Enabled", false};
}  // namespace foregroundTrackerConfig

namespace macos {

class ForegroundAppObjectMacos : public ForegroundAppObject {
 public:
  explicit ForegroundAppObjectMacos(int32_t processId) : ForegroundAppObject(processId) {}

  // The record of the period: the process id, user, application and path of the process
  // object, the file resource's name, publisher and version (empty without one), the
  // activation time (also the event's time), the create time when known, the duration in
  // whole milliseconds and the status "complete".
  std::shared_ptr<ForegroundTrackerData> GetForegroundAppEventInfo() const override;

  // Keeps the process object and copies its user name and creation time.
  void SetProcessObject(const std::shared_ptr<ProcessObjectMacos>& process);
  // Starts a period: the activation time and its milliseconds; the deactivation cleared and
  // the period not handled.
  void SetActivationTime(TlmTimePoint time);
  void SetDeactivationTime(TlmTimePoint time);
  void SetAlreadyEnd(bool ended) { m_alreadyEnd = ended; }

 private:
  quelt::PlatformString m_userName;
};

class ForegroundTrackerMacos : public ForegroundTracker {
 public:
  static std::shared_ptr<ForegroundTrackerMacos> Make(
      const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
      std::shared_ptr<quelt::log::LoggerGroup> loggers,
      std::shared_ptr<ProcessMonitor> processMonitor, std::shared_ptr<SystemInfo> systemInfo,
      std::shared_ptr<IWSMonitor> wsMonitor, std::shared_ptr<NativeLibMonitor> nativeLibMonitor);

  ForegroundTrackerMacos(const quelt::PlatformString& name,
                         const std::shared_ptr<quelt::config::Storage>& settings,
                         std::shared_ptr<quelt::log::LoggerGroup> loggers,
                         std::shared_ptr<ProcessMonitor> processMonitor,
                         std::shared_ptr<SystemInfo> systemInfo,
                         std::shared_ptr<IWSMonitor> wsMonitor,
                         std::shared_ptr<NativeLibMonitor> nativeLibMonitor);
  ~ForegroundTrackerMacos() override;

  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

  void WsEventCallback(const IWSMonitor::WSEvent& event);
  void HandleNativeProcessEventCallback(const process_event_t* record);
  void ProcessEventCallback(const _ProcessEvent& event);
  void HandleApplicationActivate(const IWSMonitor::WSEvent& event);
  void GenerateAndRaiseForegroundEvent(int32_t pid, TlmTimePoint time);

 private:
  // Whether the native module's records are the input (before macOS 14).
  bool UsesNativeSource() const;
  // The macOS process object of `pid` in the process monitor, if any.
  std::shared_ptr<ProcessObjectMacos> FindProcess(int64_t pid) const;
  // Rule 3, and rule 4 when `exited` is the exit's process object.
  void EndPeriod(int32_t pid, TlmTimePoint time, const std::shared_ptr<ProcessObject>& exited);

  const std::shared_ptr<IWSMonitor> m_wsMonitor;
  quelt::SignalConnection m_wsConnection;
  const std::shared_ptr<NativeLibMonitor> m_nativeLibMonitor;
  quelt::SignalConnection m_nativeConnection;
};

}  // namespace macos
}  // namespace telemetry
