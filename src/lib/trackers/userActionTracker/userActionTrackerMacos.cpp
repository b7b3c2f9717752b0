#include "trackers/userActionTracker/userActionTrackerMacos.h"

#include <unistd.h>

#include <chrono>

#include "base/weakMethod.h"
#include "macos/utils/processUtils.h"
#include "sessionMonitor/sessionMonitorMacos.h"
#include "tlmTask/tlmTask.h"
#include "trackers/userActionTracker/userActionEvent.h"

namespace telemetry::macos {

UserActionTrackerMacos::UserActionTrackerMacos(
    const quelt::PlatformString& name, const std::shared_ptr<quelt::config::Storage>& settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
    std::shared_ptr<SessionMonitor> sessionMonitor, std::shared_ptr<ESMonitor> esMonitor,
    std::shared_ptr<quelt::task::TaskExecutor> executor)
    : UserActionTracker(name, settings, loggerGroup, std::move(sessionMonitor)),
      m_executor(executor ? std::move(executor) : TlmTask::GetExecutor()),
      m_authMonitor(std::make_shared<AuthMonitor>(loggerGroup, std::move(esMonitor))),
      m_utmpxUtils(std::make_shared<UtmpxUtils>()) {}

UserActionTrackerMacos::~UserActionTrackerMacos() {
  m_authConnection.Reset();
  // Closing waits for a running synthesis, unless this runs inside it.
  m_synthesizeTimer = quelt::task::TimerTask();
}

TlmStatus UserActionTrackerMacos::OnInit() {
  return TlmStatus::Success;
}

TlmStatus UserActionTrackerMacos::OnStart() {
  if (!m_sessionMonitor) {
    QUELT_LOG_ERROR(m_logger, "Invalid data of session monitor instance");
    return TlmStatus::Unexpected;
  }
  if (!m_authMonitor) {
    QUELT_LOG_ERROR(m_logger, "Invalid data of auth monitor instance");
    return TlmStatus::Unexpected;
  }
  // The monitors' handlers hold the tracker weakly: they may outlive it.
  if (TlmStatus status = m_authMonitor->Start(); status != TlmStatus::Success) {
    // Failed log-ons will not be seen; the sessions still are.
    QUELT_LOG_ERROR(m_logger, "Failed to start the auth monitor, status: {}", status);
  }
  m_authConnection = m_authMonitor->SubscribeLoginFailEvent(
      quelt::WeakMethod(this, &UserActionTrackerMacos::AuthMonitorCallback));

  auto sessionMonitor = std::dynamic_pointer_cast<SessionMonitorMacos>(m_sessionMonitor);
  if (!sessionMonitor) {
    return TlmStatus::Unexpected;
  }
  const auto sessions = sessionMonitor->GetSessionObjects();
  m_sessions.assign(sessions.begin(), sessions.end());

  if (!m_logonSynthesized.load()) {
    m_synthesizeTimer = quelt::task::TimerTask(m_executor->CreateTimerTaskContext(
        quelt::WeakMethod(this, &UserActionTrackerMacos::SynthetizeLogonEvent)));
    m_synthesizeTimer.Start(kSynthesizeDelayNs, 0);
  }

  return m_sessionMonitor->Subscribe(
      nullptr, quelt::WeakMethod(this, &UserActionTrackerMacos::SessionMonitorCallback),
      m_sessionMonitorKey);
}

void UserActionTrackerMacos::OnStop(Lock& lock) {
  // Each step waits for handlers that may be waiting for the tracker mutex to raise.
  lock.unlock();
  m_synthesizeTimer.Stop();
  m_synthesizeTimer.Sync();
  m_synthesizeTimer = quelt::task::TimerTask();
  if (m_sessionMonitor && m_sessionMonitorKey != 0) {
    m_sessionMonitor->UnSubscribe(m_sessionMonitorKey);
  }
  if (m_authMonitor) {
    m_authConnection.Reset();
    m_authMonitor->Stop();
  }
  lock.lock();
}

void UserActionTrackerMacos::SessionMonitorCallback(SessionEventType type,
                                                    const std::shared_ptr<SessionObject>& session) {
  QUELT_LOG_DEBUG(m_logger, "SessionMonitorCallback invoked");
  switch (type) {
    case SessionEventType::Logon:
      OnLogon(session);
      break;
    case SessionEventType::Logout:
      OnLogout(session);
      break;
    case SessionEventType::Lock:
      OnLock(session);
      break;
    case SessionEventType::Unlock:
      OnUnlock(session);
      break;
    default:
      QUELT_LOG_DEBUG(m_logger, "Invalid Session type: {}", static_cast<uint32_t>(type));
      break;
  }
}

void UserActionTrackerMacos::AuthMonitorCallback(const _sessionEventData& record) {
  if (record.type == SessionEventType::LogonFailure) {
    OnLogonFail(record);
  }
}

template <typename T>
std::shared_ptr<T> UserActionTrackerMacos::SessionRecord(
    const std::shared_ptr<SessionObject>& session) {
  const auto* macosSession = dynamic_cast<const SessionObjectMacos*>(session.get());
  if (!macosSession) {
    return nullptr;
  }
  std::shared_ptr<T> record = MakeEventData<T>(TlmTimeNow());
  if (record) {
    record->SetEventStatus(EventStatus::Complete);
    record->m_user = macosSession->userName;
  }
  return record;
}

void UserActionTrackerMacos::OnLogon(const std::shared_ptr<SessionObject>& session) {
  QUELT_LOG_DEBUG(m_logger, "Logon event received, raising event");
  if (auto record = SessionRecord<LogonData>(session)) {
    record->m_result = EventResult::Success;
    RaiseUserActionEvent(record);
  }
}

void UserActionTrackerMacos::OnLogout(const std::shared_ptr<SessionObject>& session) {
  QUELT_LOG_DEBUG(m_logger, "Logout event received, raising event");
  if (auto record = SessionRecord<LogoutData>(session)) {
    RaiseUserActionEvent(record);
  }
}

void UserActionTrackerMacos::OnLock(const std::shared_ptr<SessionObject>& session) {
  QUELT_LOG_DEBUG(m_logger, "Lock event received, raising event");
  if (auto record = SessionRecord<LockData>(session)) {
    RaiseUserActionEvent(record);
  }
}

void UserActionTrackerMacos::OnUnlock(const std::shared_ptr<SessionObject>& session) {
  QUELT_LOG_DEBUG(m_logger, "Unlock event received, raising event");
  if (auto record = SessionRecord<UnlockData>(session)) {
    RaiseUserActionEvent(record);
  }
}

void UserActionTrackerMacos::OnLogonFail(const _sessionEventData& record) {
  QUELT_LOG_DEBUG(m_logger, "Logon fail event received, raising event");
  std::shared_ptr<LogonData> logon = MakeEventData<LogonData>(TlmTimeNow());
  if (!logon) {
    return;
  }
  logon->SetEventStatus(EventStatus::Complete);
  logon->m_user = record.user;
  logon->m_result = EventResult::Failed;
  RaiseUserActionEvent(logon);
}

void UserActionTrackerMacos::RaiseUserActionEvent(const std::shared_ptr<EventData>& record) {
  Lock lock(m_mutex);
  if (m_state == TrackerState::Started) {
    RaiseEvent(record);
  }
}

bool UserActionTrackerMacos::SynthetizeLogonEvent() {
  std::vector<std::shared_ptr<SessionObject>> sessions;
  {
    Lock lock(m_mutex);
    if (m_state != TrackerState::Started) {
      // A stop is under way: the next start tries again.
      QUELT_LOG_WARN(m_logger, "Invalid state to synthetize logon event.");
      return false;
    }
    m_logonSynthesized.exchange(true);
    sessions = m_sessions;
  }
  auto started = GetDaemonStartTime();
  if (!started) {
    QUELT_LOG_WARN(m_logger, "Cannot retrieve kv7orsk start time.");
    return false;
  }
  for (const auto& session : sessions) {
    const auto* macosSession = dynamic_cast<const SessionObjectMacos*>(session.get());
    if (!macosSession) {
      continue;
    }
    const SystemTimePoint loginTime = m_utmpxUtils->GetLoginTime(macosSession->userName);
    if (loginTime.time_since_epoch().count() <= started->time_since_epoch().count()) {
      continue;
    }
    std::shared_ptr<LogonData> logon = MakeEventData<LogonData>(loginTime);
    if (!logon) {
      continue;
    }
    logon->SetEventStatus(EventStatus::Complete);
    logon->m_user = macosSession->userName;
    logon->m_result = EventResult::Success;
    RaiseUserActionEvent(logon);
  }
  return true;
}

void UserActionTrackerMacos::SetAuthMonitor(std::shared_ptr<AuthMonitor> monitor) {
  m_authMonitor = std::move(monitor);
}

void UserActionTrackerMacos::SetUtmpxUtils(std::shared_ptr<UtmpxUtils> reader) {
  m_utmpxUtils = std::move(reader);
}

quelt::expected<SystemTimePoint, TlmStatus> UserActionTrackerMacos::GetDaemonStartTime() {
  return ProcessUtils::GetProcessStartTime(getpid());
}

}  // namespace telemetry::macos
