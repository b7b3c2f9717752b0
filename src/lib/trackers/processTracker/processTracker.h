// The process tracker: application starts and exits, from the process monitor's process
// events, as "Application Start" and "Application Exit".
//
// Only processes that the process object counts as applications become events
// (ProcessObject::FilterForAppStartExitEvent: not root's, started by launchd, the executable of
// an application bundle below an "Applications" folder, its start seen). The process object
// builds the record (processTrackerData.h); the tracker copies it into the raised data object.
// The tracker keeps no state per process: every start and exit that passes is raised.
//
// Rules:
//  1. Each start subscribes to the process monitor anew (the monitor hands out a new key), each
//     stop removes that subscription; without a process monitor the tracker starts, raises
//     nothing and logs an error at every stop.
//  2. The event handler runs on the monitor's source thread, inside its emission. It holds the
//     tracker's mutex only to read the state and goes on only while the tracker is Started or
//     Starting (an event that arrives during OnStart waits for the mutex and is raised once the
//     start has succeeded); the filter, the record and RaiseEvent run without the mutex.
//  3. OnStop releases the tracker's mutex while it unsubscribes, since the monitor waits there
//     for a handler that may be waiting for that mutex, and takes it again.
//  4. The handler holds the tracker weakly: a handler that outlives the tracker does nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "base/platformString.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "processMonitor/processMonitor.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/tracker.h"

namespace telemetry {

struct ProcessTrackerDiag {
  // "telemetry::ProcessTracker", created without sinks; the tracker adds it to its group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class ProcessTracker : public Tracker {
 public:
  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls. The storage is not kept.
  static std::shared_ptr<ProcessTracker> Make(const quelt::PlatformString& name,
                                              std::shared_ptr<quelt::config::Storage> settings,
                                              std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                              std::shared_ptr<ProcessMonitor> processMonitor);

  ProcessTracker(const quelt::PlatformString& name,
                 const std::shared_ptr<quelt::config::Storage>& settings,
                 std::shared_ptr<quelt::log::LoggerGroup> loggers,
                 std::shared_ptr<ProcessMonitor> processMonitor);
  ~ProcessTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;
  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

  // The process monitor's event handler.
  void OnProcessEventCallback(const _ProcessEvent& event);

 private:
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
  const std::shared_ptr<ProcessMonitor> m_processMonitor;
  uint32_t m_subscriptionKey = 0;  // guarded by m_mutex
};

}  // namespace telemetry
