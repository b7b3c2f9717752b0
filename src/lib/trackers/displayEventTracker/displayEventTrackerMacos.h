// The macOS display tracker over the workspace monitor and the power monitor.
//
// Rules:
//  1. Each start connects one handler to each monitor; each stop resets both connections,
//     releasing the tracker's mutex meanwhile: resetting waits for a running handler, which
//     may itself be waiting for that mutex to raise its event.
//  2. The workspace handler takes only the screen saver's start and stop names (exact
//     comparison) and reads only the event's name and time: which posters are believed is
//     the workspace monitor's decision. The power handler takes sleep (1) and wake (2).
//  3. A raise holds the tracker's mutex from the state check through RaiseEvent; outside the
//     Started state the notification is logged at error level and dropped.
//  4. "user" is the console user when the notification is handled, the empty text when
//     nobody (or the login window) has the console; the event time is the notification's.
//     A duration is whole milliseconds, truncated toward zero.
//  5. Handlers hold the tracker weakly: one that outlives the tracker does nothing.
#pragma once

#include <memory>

#include "base/signal.h"
#include "macos/ioPwrMonitor/ioPwrMonitor.h"
#include "macos/utils/userUtils.h"
#include "macos/wsMonitor/wsMonitor.h"
#include "trackers/displayEventTracker/displayEventTracker.h"

namespace telemetry::macos {

class DisplayEventTrackerMacos : public DisplayEventTracker {
 public:
  // Empty user utilities mean the platform's own.
  static std::shared_ptr<DisplayEventTrackerMacos> Make(
      const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
      std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<IWSMonitor> wsMonitor,
      std::shared_ptr<IOPwrMonitor> ioPwrMonitor, std::shared_ptr<UserUtils> userUtils = nullptr);

  DisplayEventTrackerMacos(const quelt::PlatformString& name,
                           const std::shared_ptr<quelt::config::Storage>& settings,
                           std::shared_ptr<quelt::log::LoggerGroup> loggers,
                           std::shared_ptr<IWSMonitor> wsMonitor,
                           std::shared_ptr<IOPwrMonitor> ioPwrMonitor,
                           std::shared_ptr<UserUtils> userUtils = nullptr);
  ~DisplayEventTrackerMacos() override;

  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

  void OnScreenSaverStart(const IWSMonitor::WSEvent& event);
  void OnScreenSaverStop(const IWSMonitor::WSEvent& event);
  void OnSystemSleep(const IOPwrEvent& event);
  void OnSystemWakeUp(const IOPwrEvent& event);

 private:
  template <typename Data>
  void RaiseScreenEvent(const IWSMonitor::WSEvent& event, const char* what);
  template <typename Data>
  void RaisePowerEvent(const IOPwrEvent& event, const char* what);

  const std::shared_ptr<IOPwrMonitor> m_ioPwrMonitor;
  quelt::SignalConnection m_ioPwrConnection;  // guarded by m_mutex; empty while stopped
  const std::shared_ptr<IWSMonitor> m_wsMonitor;
  quelt::SignalConnection m_wsConnection;  // guarded by m_mutex; empty while stopped
  const std::shared_ptr<UserUtils> m_userUtils;
};

}  // namespace telemetry::macos
