// The workspace monitor's companion that observes the shared workspace's notification center
// for the front application's activation and deactivation.
//
// Contract:
//  1. StartListening(callback) stores the callback and registers both observations; a bridge
//     that listens already is unregistered first, so it never holds two pairs. StopListening
//     clears the callback and unregisters. Both may be called from any thread, also while
//     notifications arrive on another: they take turns on a lock of their own.
//  2. An observation's handler runs on the posting thread. It takes the application from the
//     notification's NSWorkspaceApplicationKey and calls the callback with 0 (activated) or 1
//     (deactivated) and the application's process id; a notification without an application,
//     or one that arrives while no callback is set, is ignored.
//  3. When StopListening returns, no handler of the removed observations runs on another
//     thread and none will start, so the old callback is never called again. The callback is
//     called without the bridge's locks held; it must not start or stop the bridge, which may
//     be waiting for it on another thread.
//  4. Destruction stops listening.
#pragma once

#include <AppKit/AppKit.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace telemetry::macos {

enum class WorkspaceNotificationType : uint32_t {
  AppActivated = 0,
  AppDeactivated = 1,
};

class WorkspaceNotificationBridge {
 public:
  using Callback = std::function<void(WorkspaceNotificationType type, int32_t pid)>;

  WorkspaceNotificationBridge() = default;
  virtual ~WorkspaceNotificationBridge();
  WorkspaceNotificationBridge(const WorkspaceNotificationBridge&) = delete;
  WorkspaceNotificationBridge& operator=(const WorkspaceNotificationBridge&) = delete;

  virtual void StartListening(Callback callback);
  virtual void StopListening();

 private:
  // With m_controlMutex held.
  void RegisterNotifications();
  void UnregisterNotifications();
  void Deliver(WorkspaceNotificationType type, const NSNotification& notification) const;

  // Serialises StartListening and StopListening, and guards the observer tokens. Held while
  // unregistering waits for running handlers, which never take it.
  std::mutex m_controlMutex;
  std::shared_ptr<NSObject> m_appActivateObserver;    // guarded by m_controlMutex
  std::shared_ptr<NSObject> m_appDeactivateObserver;  // guarded by m_controlMutex
  // Guards the callback, which the handlers read.
  mutable std::mutex m_callbackMutex;
  std::shared_ptr<const Callback> m_callback;  // guarded by m_callbackMutex
};

}  // namespace telemetry::macos
