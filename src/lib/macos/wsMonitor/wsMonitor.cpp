#include "macos/wsMonitor/wsMonitor.h"

#include <CoreFoundation/CFNotificationCenter.h>

#include <chrono>
#include <utility>

#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"
#include "macos/utils/notificationPoster.h"

namespace telemetry::macos {

namespace {

TlmTimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

IWSMonitor::WSEvent::WSEvent(TlmTimePoint eventTime, quelt::PlatformString eventName,
                             CFDictionaryRef info, int32_t processId)
    : time(eventTime), name(std::move(eventName)), pid(processId), userInfo(info) {
  if (userInfo != nullptr) {
    CFRetain(userInfo);
  }
}

IWSMonitor::WSEvent::WSEvent(const WSEvent& other)
    : WSEvent(other.time, other.name, other.userInfo, other.pid) {}

IWSMonitor::WSEvent& IWSMonitor::WSEvent::operator=(const WSEvent& other) {
  if (this != &other) {
    if (other.userInfo != nullptr) {
      CFRetain(other.userInfo);
    }
    if (userInfo != nullptr) {
      CFRelease(userInfo);
    }
    time = other.time;
    name = other.name;
    pid = other.pid;
    userInfo = other.userInfo;
  }
  return *this;
}

IWSMonitor::WSEvent::~WSEvent() {
  if (userInfo != nullptr) {
    CFRelease(userInfo);
  }
}

std::shared_ptr<WSMonitor> WSMonitor::GetInstance(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup) {
  static std::once_flag once;
  // Lives until the process ends: the daemon stops it, and notifications may name it until then.
  static std::shared_ptr<WSMonitor>* instance = nullptr;
  std::call_once(once, [&loggerGroup] {
    instance = new std::shared_ptr<WSMonitor>(std::make_shared<WSMonitor>(loggerGroup));
  });
  return *instance;
}

WSMonitor::WSMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                     std::shared_ptr<WorkspaceNotificationBridge> bridge,
                     std::shared_ptr<UtmpxUtils> utmpxUtils, std::shared_ptr<UserUtils> userUtils)
    : m_log(kLoggerName, loggerGroup),
      m_bridge(bridge ? std::move(bridge) : std::make_shared<WorkspaceNotificationBridge>()),
      m_utmpxUtils(utmpxUtils ? std::move(utmpxUtils) : std::make_shared<UtmpxUtils>()),
      m_userUtils(userUtils ? std::move(userUtils) : std::make_shared<UserUtils>()) {}

WSMonitor::~WSMonitor() {
  // The distributed center and the bridge hold plain pointers to this monitor.
  Stop();
}

void WSMonitor::SetSessionMonitor(std::shared_ptr<SessionMonitor> sessionMonitor) {
  std::lock_guard lock(m_mutex);
  m_sessionMonitor = std::move(sessionMonitor);
}

void WSMonitor::Start() {
  QUELT_LOG_TRACE(m_log.Get(), "Enter Start()");
  std::lock_guard lock(m_mutex);
  if (m_started) {
    return;
  }
  QUELT_LOG_INFO(m_log.Get(), "Registering with Distributed Notifications.");
  CFNotificationCenterRef center = CFNotificationCenterGetDistributedCenter();
  for (const char* name : s_SupportedEventNames) {
    CFRef<CFStringRef> text(CreateCFStringFromString(name));
    CFNotificationCenterAddObserver(center, this, &WSMonitor::NotificationCallback, text.Get(),
                                    nullptr, CFNotificationSuspensionBehaviorDeliverImmediately);
    QUELT_LOG_INFO(m_log.Get(), "Registered for {}.", name);
  }
  StartBridge();
  if (m_sessionMonitor) {
    const TlmStatus status = m_sessionMonitor->Subscribe(
        nullptr,
        [this](SessionEventType type, const std::shared_ptr<SessionObject>& session) {
          SessionMonitorCallback(type, session);
        },
        m_sessionSubscriptionId);
    if (status != TlmStatus::Success) {
      QUELT_LOG_ERROR(m_log.Get(), "Failed to subscribe to the session monitor: {}", status);
      m_sessionSubscriptionId = 0;
    }
  }
  m_started = true;
  QUELT_LOG_TRACE(m_log.Get(), "Exit Start()");
}

void WSMonitor::Stop() {
  QUELT_LOG_TRACE(m_log.Get(), "Enter Stop()");
  std::lock_guard lock(m_mutex);
  if (!m_started) {
    return;
  }
  if (m_sessionMonitor && m_sessionSubscriptionId != 0) {
    // Waits for a session callback that runs now; none takes this mutex.
    m_sessionMonitor->UnSubscribe(m_sessionSubscriptionId);
    m_sessionSubscriptionId = 0;
  }
  QUELT_LOG_INFO(m_log.Get(), "Un-Registering from Distributed Notifications.");
  CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetDistributedCenter(), this);
  m_bridge->StopListening();
  m_started = false;
  QUELT_LOG_TRACE(m_log.Get(), "Exit Stop()");
}

quelt::SignalConnection WSMonitor::Subscribe(Handler handler) {
  return m_signal.Connect(std::move(handler));
}

void WSMonitor::NotificationCallback(CFNotificationCenterRef center, void* observer,
                                     CFNotificationName name, const void* /*object*/,
                                     CFDictionaryRef userInfo) {
  auto* self = static_cast<WSMonitor*>(observer);
  if (self == nullptr) {
    return;
  }
  QUELT_LOG_TRACE(self->m_log.Get(), "Enter NotificationCallback()");
  const quelt::PlatformString eventName = GetStringFromCFString(name);
  // The screen saver is the console user's: what anybody else posts under its names is not
  // taken (the center tells who posted; on a platform that does not, nothing is taken).
  const std::optional<NotificationPoster> poster = GetNotificationPoster(center);
  if (!poster) {
    QUELT_LOG_DEBUG(self->m_log.Get(), "Dropped {}: its poster is unknown.", eventName);
    return;
  }
  if (!self->IsConsoleUser(poster->uid)) {
    QUELT_LOG_DEBUG(self->m_log.Get(),
                    "Dropped {} from uid {} (pid {}), who is not a console user.", eventName,
                    poster->uid, poster->pid);
    return;
  }
  const WSEvent event(Now(), eventName, userInfo, -1);
  QUELT_LOG_INFO(self->m_log.Get(), "Publishing event {}", eventName);
  self->m_signal.Emit(event);
  QUELT_LOG_TRACE(self->m_log.Get(), "Exit NotificationCallback()");
}

void WSMonitor::HandleWsNotifications(WorkspaceNotificationType type, int32_t pid) const {
  const char* name = nullptr;
  switch (type) {
    case WorkspaceNotificationType::AppActivated:
      name = s_appActivateEventName;
      break;
    case WorkspaceNotificationType::AppDeactivated:
      name = s_appDeactivateEventName;
      break;
  }
  if (name == nullptr) {
    return;
  }
  m_signal.Emit(WSEvent(Now(), quelt::PlatformString(name), nullptr, pid));
}

void WSMonitor::SessionMonitorCallback(SessionEventType type,
                                       const std::shared_ptr<SessionObject>& /*session*/) const {
  if (type != SessionEventType::Logon && type != SessionEventType::Logout &&
      type != SessionEventType::Switch) {
    return;
  }
  // The workspace's observations belong to the console session: they are made anew for the
  // session that takes the console.
  QUELT_LOG_INFO(m_log.Get(), "Unregister the workspace notifications.");
  m_bridge->StopListening();
  if (type == SessionEventType::Logon || type == SessionEventType::Switch) {
    QUELT_LOG_INFO(m_log.Get(), "Register the workspace notifications.");
    StartBridge();
  }
}

void WSMonitor::StartBridge() const {
  m_bridge->StartListening(
      [this](WorkspaceNotificationType type, int32_t pid) { HandleWsNotifications(type, pid); });
}

bool WSMonitor::IsConsoleUser(uid_t uid) const {
  const std::vector<quelt::PlatformString> users = m_utmpxUtils->GetLoginUsers();
  // The first entry is "root", listed whether or not root logged in; the rest are console
  // log-ins without a newer log-out since the boot.
  for (size_t i = 1; i < users.size(); ++i) {
    const auto id = m_userUtils->GetUserID(users[i]);
    if (id && *id == uid) {
      return true;
    }
  }
  return false;
}

}  // namespace telemetry::macos
