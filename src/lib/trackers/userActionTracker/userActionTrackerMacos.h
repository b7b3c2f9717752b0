// The macOS user-action tracker: it follows the session monitor (log-on, log-off, lock and
// unlock with the user's session object), an authentication monitor of its own (failed
// log-ons), and once per tracker object synthesizes a "Logon" for each console session that
// began after the daemon started but before the tracker first ran.
//
// Rules:
//  1. `OnStart` (tracker mutex held) starts the authentication monitor and connects to its
//     failures, takes the session monitor's current sessions, schedules the synthesis one
//     second later on the executor while it has not run yet, and subscribes to the session
//     monitor. The start fails with Unexpected without a session or authentication monitor, or
//     when the session monitor is not the macOS one; a refused subscription fails it with the
//     monitor's status.
//  2. `OnStop` releases the tracker mutex while it closes the synthesis timer (waiting for a
//     running synthesis), unsubscribes from the session monitor and disconnects from and stops
//     the authentication monitor, since each waits for handlers that take the mutex to raise.
//  3. Every record is raised with the tracker mutex held and only while the tracker is Started;
//     otherwise it is dropped silently. Handlers run synchronously on the thread of their source
//     (the session event source's run loop, the Endpoint Security queue, the executor).
//  4. The synthesis counts as done only when it ran while the tracker was Started; one that a
//     stop cut short is scheduled again by the next start.
//  5. The monitors' callbacks hold the tracker weakly: a callback that outlives the tracker
//     does nothing. The destructor disconnects the login failures and closes the timer; it does
//     not stop the monitors.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/signal.h"
#include "macos/authMonitor/authMonitor.h"
#include "macos/esMonitor/esMonitor.h"
#include "macos/utils/timePoint.h"
#include "macos/utils/utmpxUtils.h"
#include "base/expected.h"
#include "task/taskExecutor.h"
#include "trackers/userActionTracker/userActionTracker.h"

namespace telemetry::macos {

class UserActionTrackerMacos : public UserActionTracker {
 public:
  // The synthesis runs this long after a start.
  static constexpr int64_t kSynthesizeDelayNs = 1000000000;

  // An empty executor means the daemon's shared one (TlmTask::GetExecutor).
  UserActionTrackerMacos(const quelt::PlatformString& name,
                         const std::shared_ptr<quelt::config::Storage>& settings,
                         std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                         std::shared_ptr<SessionMonitor> sessionMonitor,
                         std::shared_ptr<ESMonitor> esMonitor,
                         std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr);
  ~UserActionTrackerMacos() override;

  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

  void SessionMonitorCallback(SessionEventType type, const std::shared_ptr<SessionObject>& session);
  void AuthMonitorCallback(const _sessionEventData& record);

  void OnLogon(const std::shared_ptr<SessionObject>& session);
  void OnLogout(const std::shared_ptr<SessionObject>& session);
  void OnLock(const std::shared_ptr<SessionObject>& session);
  void OnUnlock(const std::shared_ptr<SessionObject>& session);
  void OnLogonFail(const _sessionEventData& record);

  // Raises `record` while the tracker is Started (taking the tracker mutex).
  void RaiseUserActionEvent(const std::shared_ptr<EventData>& record);

  // The start-up synthesis; true when the daemon's start time was known.
  bool SynthetizeLogonEvent();

  // Replacements, to be set before the first start.
  void SetAuthMonitor(std::shared_ptr<AuthMonitor> monitor);
  void SetUtmpxUtils(std::shared_ptr<UtmpxUtils> reader);

 protected:
  // When this process started.
  virtual quelt::expected<SystemTimePoint, TlmStatus> GetDaemonStartTime();

 private:
  // A record of class `T` for the user of `session` (a SessionObjectMacos), or null.
  template <typename T>
  std::shared_ptr<T> SessionRecord(const std::shared_ptr<SessionObject>& session);

  const std::shared_ptr<quelt::task::TaskExecutor> m_executor;
  uint32_t m_sessionMonitorKey = 0;
  std::shared_ptr<AuthMonitor> m_authMonitor;
  quelt::SignalConnection m_authConnection;
  std::atomic<bool> m_logonSynthesized{false};
  std::vector<std::shared_ptr<SessionObject>> m_sessions;  // guarded by m_mutex
  quelt::task::TimerTask m_synthesizeTimer;
  std::shared_ptr<UtmpxUtils> m_utmpxUtils;
};

}  // namespace telemetry::macos
