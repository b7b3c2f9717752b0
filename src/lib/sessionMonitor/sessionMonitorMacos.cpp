#include "sessionMonitor/sessionMonitorMacos.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "macos/utils/cfRef.h"
#include "processMonitor/processMonitorMacos.h"

namespace telemetry {

std::shared_ptr<SessionMonitor> SessionMonitor::CreateInstance(
    const std::shared_ptr<quelt::config::Storage>& /*settings*/,
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup) {
  return std::make_shared<macos::SessionMonitorMacos>(loggerGroup);
}

namespace macos {

namespace {

constexpr const char* kRoot = "root";

uint32_t TypeNumber(SessionEventType type) {
  return static_cast<uint32_t>(type);
}

const quelt::PlatformString& UserOf(const SessionEvent& event) {
  static const quelt::PlatformString none;
  const auto* macosEvent = dynamic_cast<const SessionEventMacos*>(&event);
  return macosEvent != nullptr ? macosEvent->userName : none;
}

const quelt::PlatformString& UserOf(const SessionObject& session) {
  return static_cast<const SessionObjectMacos&>(session).userName;
}

}  // namespace

SessionMonitorMacos::SessionMonitorMacos(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup)
    : SessionMonitor(loggerGroup), m_userUtils(std::make_shared<UserUtils>()) {}

SessionMonitorMacos::~SessionMonitorMacos() {
  quelt::SignalConnection connection;
  {
    std::lock_guard lock(m_subscriberLock);
    connection = std::move(m_userActionConnection);
  }
  // Waits for a lock or unlock being handled.
  connection.Reset();
  bool subscribed = false;
  uint32_t key = 0;
  {
    std::lock_guard lock(m_subscriberLock);
    subscribed = std::exchange(m_subscribedToSource, false);
    key = m_sourceKey;
  }
  if (subscribed && m_eventSource) {
    m_eventSource->Unsubscribe(key);
  }
}

void SessionMonitorMacos::SetSessionEventSource(std::shared_ptr<SessionEventSource> source) {
  m_eventSource = std::move(source);
}

void SessionMonitorMacos::SetUserUtils(std::shared_ptr<UserUtils> userUtils) {
  m_userUtils = std::move(userUtils);
}

void SessionMonitorMacos::SetESMonitor(std::shared_ptr<ESMonitor> esMonitor) {
  m_esMonitor = std::move(esMonitor);
}

TlmStatus SessionMonitorMacos::StartMonitor() {
  std::lock_guard lock(m_subscriberLock);
  if (m_state != SessionMonitorState::Stopped || m_stopping) {
    QUELT_LOG_ERROR(Log(), "Invalid state of Session Monitor");
    return TlmStatus::InvalidState;
  }
  if (!m_eventSource) {
    QUELT_LOG_ERROR(Log(), "Session event source has not been initialized when start session monitor");
    return TlmStatus::Unexpected;
  }
  RetrieveConsoleUsers();
  m_sourceKey = m_eventSource->Subscribe(
      [this](const _sessionEventData& data) { EventSourceCallback(data); });
  m_subscribedToSource = true;
  if (m_esMonitor) {
    m_userActionConnection = m_esMonitor->SubscribeUserActionEvent(
        [this](const _sessionEventData& data) { ESClientCallback(data); });
  } else {
    // Log-ons, log-outs and switches still come; locks and unlocks do not.
    QUELT_LOG_WARN(Log(), "ES Monitor has not been initialized when start session monitor");
  }
  for (const _sessionObj& session : m_eventSource->GetCurrentSessions()) {
    AddSessionObject(std::make_shared<SessionEventMacos>(SessionEventType::None, session.user));
  }
  SetMonitorStateUnsafe(SessionMonitorState::Running);
  return TlmStatus::Success;
}

TlmStatus SessionMonitorMacos::StopMonitor() {
  uint32_t key = 0;
  bool subscribed = false;
  quelt::SignalConnection connection;
  std::list<std::shared_ptr<SubscriberInfo>> subscribers;
  {
    std::lock_guard lock(m_subscriberLock);
    if (m_state != SessionMonitorState::Running || m_stopping) {
      QUELT_LOG_ERROR(Log(), "Invalid state of Session Monitor");
      return TlmStatus::InvalidState;
    }
    m_stopping = true;
    key = m_sourceKey;
    subscribed = std::exchange(m_subscribedToSource, false);
    connection = std::move(m_userActionConnection);
    subscribers.swap(m_subscribers);
  }
  // Without the subscriber lock: each of these waits for a callback in progress, and a
  // callback's subscribers may ask whether the monitor runs.
  if (!m_eventSource) {
    QUELT_LOG_ERROR(Log(), "Session event source has not been initialized when stop session monitor");
  } else if (subscribed) {
    m_eventSource->Unsubscribe(key);
  }
  if (!m_esMonitor) {
    QUELT_LOG_ERROR(Log(), "ES Monitor has not been initialized when stop session monitor");
  }
  connection.Reset();
  {
    std::unique_lock sessions(m_sessionLock);
    m_sessionObjects.clear();
  }
  subscribers.clear();
  std::lock_guard lock(m_subscriberLock);
  m_stopping = false;
  SetMonitorStateUnsafe(SessionMonitorState::Stopped);
  return TlmStatus::Success;
}

void SessionMonitorMacos::RetrieveConsoleUsers() {
  std::vector<quelt::PlatformString> users;
  const bool haveUtils = m_userUtils != nullptr;
  if (haveUtils) {
    users = m_userUtils->ListLocalUserNames();
  }
  std::lock_guard lock(m_consoleUserLock);
  m_consoleUsers.clear();
  if (!haveUtils) {
    QUELT_LOG_DEBUG(Log(), "User utils is null.");
    return;
  }
  m_consoleUsers.insert(users.begin(), users.end());
}

bool SessionMonitorMacos::isConsoleUser(const quelt::PlatformString& user) {
  std::lock_guard lock(m_consoleUserLock);
  return m_consoleUsers.count(user) > 0;
}

std::shared_ptr<SessionObject> SessionMonitorMacos::FindUnsafe(
    const quelt::PlatformString& user) const {
  for (const auto& session : m_sessionObjects) {
    if (UserOf(*session) == user) {
      return session;
    }
  }
  return nullptr;
}

std::shared_ptr<SessionObject> SessionMonitorMacos::GetSessionObject(
    const quelt::PlatformString& user) {
  std::shared_lock lock(m_sessionLock);
  return FindUnsafe(user);
}

std::list<std::shared_ptr<SessionObject>> SessionMonitorMacos::GetSessionObjects() {
  std::shared_lock lock(m_sessionLock);
  return m_sessionObjects;
}

std::shared_ptr<SessionObject> SessionMonitorMacos::GetSessionObjectByProcess(
    const std::shared_ptr<ProcessObject>& process) {
  quelt::PlatformString user;
  const auto* macosProcess = dynamic_cast<const ProcessObjectMacos*>(process.get());
  if (macosProcess != nullptr && m_userUtils) {
    user = m_userUtils->GetUserName(macosProcess->GetUid());
  }
  if (!isConsoleUser(user)) {
    return GetSessionObject(kRoot);
  }
  std::shared_ptr<SessionObject> session = GetSessionObject(user);
  if (!session) {
    QUELT_LOG_WARN(Log(), "Cannot find session object for user {}", user);
  }
  return session;
}

void SessionMonitorMacos::EventSourceCallback(const _sessionEventData& data) {
  QUELT_LOG_TRACE(Log(), "Received Session Change events with user: {} and and event type is {}",
                  data.user, TypeNumber(data.type));
  OnSessionEvent(std::make_shared<SessionEventMacos>(data.type, data.user));
  HandleSessionSwitch(data);
  RetrieveConsoleUsers();
}

void SessionMonitorMacos::OnSessionEvent(const std::shared_ptr<SessionEvent>& event) {
  switch (event->GetType()) {
    case SessionEventType::Logout:
      RemoveSessionObject(event);
      break;
    case SessionEventType::Logon:
      AddSessionObject(event);
      break;
    default:
      QUELT_LOG_INFO(Log(), "Other session event type: {}", TypeNumber(event->GetType()));
      break;
  }
}

void SessionMonitorMacos::HandleSessionSwitch(const _sessionEventData& data) {
  if (data.type != SessionEventType::Switch) {
    QUELT_LOG_DEBUG(Log(), "Unexpected session event type: {}", TypeNumber(data.type));
    return;
  }
  std::shared_ptr<SessionObject> session = GetSessionObject(data.user);
  if (!session) {
    QUELT_LOG_ERROR(Log(), "Cannot find session object for user {}", data.user);
    return;
  }
  QUELT_LOG_INFO(Log(), "Handle Switch Session Event with user {}", data.user);
  NotifyEvent(SessionEventType::Switch, session);
}

void SessionMonitorMacos::ESClientCallback(const _sessionEventData& data) {
  if (data.type != SessionEventType::Lock && data.type != SessionEventType::Unlock) {
    QUELT_LOG_ERROR(Log(), "Unexpected session event type: {}", TypeNumber(data.type));
    return;
  }
  std::shared_ptr<SessionObject> session = GetSessionObject(data.user);
  if (!session) {
    QUELT_LOG_ERROR(Log(), "Cannot find session object for user {}", data.user);
    return;
  }
  QUELT_LOG_INFO(Log(), "Receive Session Event with type {} for user {}", TypeNumber(data.type),
                 data.user);
  NotifyEvent(data.type, session);
}

bool SessionMonitorMacos::AddSessionObject(const std::shared_ptr<SessionEvent>& event) {
  const quelt::PlatformString& user = UserOf(*event);
  std::shared_ptr<SessionObject> session;
  {
    std::unique_lock lock(m_sessionLock);
    if (FindUnsafe(user)) {
      QUELT_LOG_TRACE(Log(), "The session object already exists when try to add it for user: {}",
                      user);
      return true;
    }
    session = CreateSessionObject(user);
    if (!session) {
      QUELT_LOG_WARN(Log(), "The session object is failed to create for user: {}", user);
      return false;
    }
    m_sessionObjects.push_back(session);
  }
  if (event->GetType() == SessionEventType::Logon) {
    NotifyEvent(SessionEventType::Logon, session);
  }
  QUELT_LOG_TRACE(Log(), "Added session object for user: {}", user);
  return true;
}

bool SessionMonitorMacos::RemoveSessionObject(const std::shared_ptr<SessionEvent>& event) {
  const quelt::PlatformString& user = UserOf(*event);
  std::shared_ptr<SessionObject> session;
  {
    std::unique_lock lock(m_sessionLock);
    session = FindUnsafe(user);
    if (!session) {
      QUELT_LOG_TRACE(Log(), "No valid session object for user: {} when trying to delete it.",
                      user);
      return false;
    }
    QUELT_LOG_TRACE(Log(), "Deleted session object for user: {}", user);
  }
  NotifyEvent(SessionEventType::Logout, session);
  std::unique_lock lock(m_sessionLock);
  m_sessionObjects.remove(session);
  return true;
}

std::shared_ptr<SessionObjectMacos> SessionMonitorMacos::CreateSessionObject(
    const quelt::PlatformString& user) {
  CFRef<CFUUIDRef> uuid(CFUUIDCreate(kCFAllocatorDefault));
  if (!uuid) {
    return nullptr;
  }
  const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(uuid.Get());
  _TlmUuid identifier;
  identifier.Data1 = (uint32_t{bytes.byte0} << 24) | (uint32_t{bytes.byte1} << 16) |
                     (uint32_t{bytes.byte2} << 8) | bytes.byte3;
  identifier.Data2 = static_cast<uint16_t>((bytes.byte4 << 8) | bytes.byte5);
  identifier.Data3 = static_cast<uint16_t>((bytes.byte6 << 8) | bytes.byte7);
  identifier.Data4 = {bytes.byte8,  bytes.byte9,  bytes.byte10, bytes.byte11,
                      bytes.byte12, bytes.byte13, bytes.byte14, bytes.byte15};
  return std::make_shared<SessionObjectMacos>(identifier, user);
}

}  // namespace macos
}  // namespace telemetry
