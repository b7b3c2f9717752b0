#include "macos/wsMonitor/workspaceNotificationBridge.h"

#include <utility>

namespace telemetry::macos {

namespace {

// The identity of one registration with the workspace's center, as the platform's observer
// token is.
class ObserverToken final : public NSObject {};

}  // namespace

WorkspaceNotificationBridge::~WorkspaceNotificationBridge() {
  StopListening();
}

void WorkspaceNotificationBridge::StartListening(Callback callback) {
  std::lock_guard control(m_controlMutex);
  // One pair of observations at most: a second start replaces the first.
  UnregisterNotifications();
  {
    std::lock_guard lock(m_callbackMutex);
    m_callback = std::make_shared<const Callback>(std::move(callback));
  }
  RegisterNotifications();
}

void WorkspaceNotificationBridge::StopListening() {
  std::lock_guard control(m_controlMutex);
  {
    std::lock_guard lock(m_callbackMutex);
    m_callback.reset();
  }
  UnregisterNotifications();
}

void WorkspaceNotificationBridge::RegisterNotifications() {
  NSNotificationCenter* center = NSWorkspace::sharedWorkspace()->notificationCenter();
  m_appActivateObserver = std::make_shared<ObserverToken>();
  center->addObserver(
      m_appActivateObserver.get(),
      [this](const NSNotification& notification) {
        Deliver(WorkspaceNotificationType::AppActivated, notification);
      },
      NSWorkspaceDidActivateApplicationNotification, nullptr);
  m_appDeactivateObserver = std::make_shared<ObserverToken>();
  center->addObserver(
      m_appDeactivateObserver.get(),
      [this](const NSNotification& notification) {
        Deliver(WorkspaceNotificationType::AppDeactivated, notification);
      },
      NSWorkspaceDidDeactivateApplicationNotification, nullptr);
}

void WorkspaceNotificationBridge::UnregisterNotifications() {
  NSNotificationCenter* center = NSWorkspace::sharedWorkspace()->notificationCenter();
  // Each removal waits for a handler of that observation running on another thread.
  for (std::shared_ptr<NSObject>* token : {&m_appActivateObserver, &m_appDeactivateObserver}) {
    if (*token) {
      center->removeObserver(token->get());
      token->reset();
    }
  }
}

void WorkspaceNotificationBridge::Deliver(WorkspaceNotificationType type,
                                          const NSNotification& notification) const {
  const NSDictionary* userInfo = notification.userInfo();
  if (userInfo == nullptr) {
    return;
  }
  const auto application = std::dynamic_pointer_cast<const NSRunningApplication>(
      userInfo->objectForKey(NSWorkspaceApplicationKey));
  if (!application) {
    return;
  }
  std::shared_ptr<const Callback> callback;
  {
    std::lock_guard lock(m_callbackMutex);
    callback = m_callback;
  }
  if (callback && *callback) {
    (*callback)(type, static_cast<int32_t>(application->processIdentifier()));
  }
}

}  // namespace telemetry::macos
