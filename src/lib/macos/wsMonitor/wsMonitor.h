// The workspace monitor: one stream of named workspace events from two families of system
// notifications: the screen-saver start and stop that the UI-events agent posts on the
// distributed notification center, and the front application's activation and deactivation
// from the shared workspace's notification center.
//
// Contract:
//  1. One instance per process through GetInstance; the first call's logger group is used.
//     (Tests construct their own with stand-ins of their choosing.) The daemon hands it the
//     session monitor (possibly none) before Start.
//  2. Start (not started -> started) registers for both distributed names, starts the bridge
//     and follows the session monitor; Stop undoes all three. Either in the wrong state does
//     nothing. Destroying a started monitor stops it first.
//  3. Distributed notifications run NotificationCallback on the main thread (the main run loop
//     serves them). A screen-saver notification is taken only from a poster that runs as a
//     console user (a user whose newest console record of the login history since the boot is
//     a log-in), as the kernel names the poster; any other is dropped with a debug line. The
//     event carries the name, the time it was received, pid -1 and the user information.
//  4. Activation events carry the application's pid and no user information; they are emitted
//     on the thread that posts the workspace notification, without a log line.
//  5. The session monitor's log-on and switch restart the bridge, a log-off stops it (so no
//     activation events until the next log-on or switch); other session events change nothing.
//  6. Subscribers run synchronously on the emitting thread; Subscribe takes no lock of the
//     monitor, and resetting the connection unsubscribes (waiting for a running handler).
//  7. Locks: Start and Stop hold the monitor's mutex while they (un)register; no callback takes
//     it. Stop waits, without the mutex being needed by anyone it waits for, for a running
//     session callback (the session monitor's UnSubscribe) and for running workspace handlers
//     (the bridge's StopListening).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/platformString.h"
#include "base/signal.h"
#include "log/groupMember.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "macos/utils/userUtils.h"
#include "macos/utils/utmpxUtils.h"
#include "macos/wsMonitor/workspaceNotificationBridge.h"
#include "sessionMonitor/sessionMonitor.h"
#include "sessionMonitor/sessionTypes.h"
#include "tracker/eventTypes.h"

namespace telemetry::macos {

class IWSMonitor {
 public:
  static constexpr const char* s_screenSaverStartEventName =
      "com.vasqd.Skimbel.screensaver.didstart";
  static constexpr const char* s_screenSaverStopEventName = "com.vasqd.Skimbel.screensaver.didstop";
  static constexpr const char* s_appActivateEventName =
      "NSWorkspaceDidActivateApplicationNotification";
  static constexpr const char* s_appDeactivateEventName =
      "NSWorkspaceDidDeactivateApplicationNotification";
  // The distributed notification names observed, in registration order.
  static constexpr std::array<const char*, 2> s_SupportedEventNames = {
      s_screenSaverStartEventName, s_screenSaverStopEventName};

  // One workspace event. Copies share the user information (retained once more each).
  struct WSEvent {
    WSEvent(TlmTimePoint eventTime, quelt::PlatformString eventName, CFDictionaryRef info,
            int32_t processId);
    WSEvent(const WSEvent& other);
    WSEvent& operator=(const WSEvent& other);
    virtual ~WSEvent();

    TlmTimePoint time;
    quelt::PlatformString name;
    int32_t pid = -1;                     // -1 for distributed notifications
    CFDictionaryRef userInfo = nullptr;   // retained; none for activation events
  };

  using Handler = std::function<void(const WSEvent&)>;

  virtual ~IWSMonitor() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual quelt::SignalConnection Subscribe(Handler handler) = 0;

 protected:
  quelt::Signal<const WSEvent&> m_signal;
};

class WSMonitor : public IWSMonitor, public std::enable_shared_from_this<WSMonitor> {
 public:
  static constexpr const char* kLoggerName = "telemetry::macos::wsMonitor";

  static std::shared_ptr<WSMonitor> GetInstance(
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);

  // Empty arguments mean the platform's own: a new bridge, the login history and the account
  // database.
  explicit WSMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                     std::shared_ptr<WorkspaceNotificationBridge> bridge = nullptr,
                     std::shared_ptr<UtmpxUtils> utmpxUtils = nullptr,
                     std::shared_ptr<UserUtils> userUtils = nullptr);
  ~WSMonitor() override;
  WSMonitor(const WSMonitor&) = delete;
  WSMonitor& operator=(const WSMonitor&) = delete;

  // The session monitor the next Start follows; empty for none.
  void SetSessionMonitor(std::shared_ptr<SessionMonitor> sessionMonitor);

  void Start() override;
  void Stop() override;
  quelt::SignalConnection Subscribe(Handler handler) override;

  // The distributed center's callback; `observer` is the monitor.
  static void NotificationCallback(CFNotificationCenterRef center, void* observer,
                                   CFNotificationName name, const void* object,
                                   CFDictionaryRef userInfo);
  void HandleWsNotifications(WorkspaceNotificationType type, int32_t pid) const;
  void SessionMonitorCallback(SessionEventType type,
                              const std::shared_ptr<SessionObject>& session) const;

 private:
  // Whether `uid` is the user id of a console user now.
  bool IsConsoleUser(uid_t uid) const;
  void StartBridge() const;

  quelt::log::GroupMember m_log;
  const std::shared_ptr<WorkspaceNotificationBridge> m_bridge;
  const std::shared_ptr<UtmpxUtils> m_utmpxUtils;
  const std::shared_ptr<UserUtils> m_userUtils;

  std::mutex m_mutex;
  bool m_started = false;                           // guarded by m_mutex
  uint32_t m_sessionSubscriptionId = 0;             // guarded by m_mutex
  std::shared_ptr<SessionMonitor> m_sessionMonitor;  // guarded by m_mutex
};

}  // namespace telemetry::macos
