// The session event source: changes of the console user, told apart into log-ons, switches and
// log-outs by the login accounting records, for the session monitor.
//
// SessionChangeMonitor watches the dynamic store's console-user key from a worker of the shared
// executor that stays parked in a run loop of its own while it listens, and reports each new
// console user's account name (empty text at the login window).
//
// SessionEventSource compares each reported name with the login records (UtmpxUtils):
//  - the console changes to a user whose newest console log-in is later than the one the
//    source knows for that user (or than the boot time, when it knows none): Logon;
//  - the console changes to any other user: Switch;
//  - the console becomes empty and the previous user's newest console log-out is later than
//    that user's known log-in: Logout (with the log-in time as its timestamp); otherwise
//    nothing, and the previous user stays current;
//  - the same user again: nothing. The console user found when listening starts only becomes
//    the current user.
// The sessions it knows (GetCurrentSessions) are those of UtmpxUtils::GetLoginUsers, "root"
// first, read when listening starts and after each new log-in or log-out.
//
// Contract:
//  1. Init, StartListening, StopListening, Subscribe, Unsubscribe and GetCurrentSessions run
//     on the caller's thread; StartListening while listening and StopListening while not do
//     nothing. StopListening returns once the worker has returned; a handler call in progress
//     is waited for.
//  2. Subscribers' handlers run on the listening worker, one event at a time, with the change
//     monitor's callback lock and the source's subscriber lock held: a handler must not
//     subscribe, unsubscribe or stop this source. Lock order: callback lock, subscriber lock,
//     then whatever the handler takes. Keys are the smallest free number from 0.
//  3. The current user is read and written only on the listening worker.
#pragma once

#include <SystemConfiguration/SystemConfiguration.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/platformString.h"
#include "log/groupMember.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "macos/utils/utmpxUtils.h"
#include "sessionMonitor/sessionTypes.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::macos {

// One console session the source knows.
struct _sessionObj {
  quelt::PlatformString user;
  SystemTimePoint loginTime{};  // the epoch when no log-in record exists
};

class SessionChangeMonitor {
 public:
  using UserChangeHandler = std::function<void(const quelt::PlatformString& user, bool initial)>;

  // An empty executor means the daemon's shared one.
  SessionChangeMonitor(std::shared_ptr<quelt::log::Logger> logger,
                       std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr);
  virtual ~SessionChangeMonitor();
  SessionChangeMonitor(const SessionChangeMonitor&) = delete;
  SessionChangeMonitor& operator=(const SessionChangeMonitor&) = delete;

  virtual void StartListening(UserChangeHandler handler);
  virtual void StopListening();
  // Calls the handler (when listening) with the callback lock held.
  virtual void OnUserSwitched(const quelt::PlatformString& user, bool initial);

  // The account name of the store's console user; empty for none and for the login window.
  static quelt::PlatformString CopyCurrentConsoleUsername(SCDynamicStoreRef store);
  // The store's notification function; `context` is the change monitor.
  static void UserChangeCallback(SCDynamicStoreRef store, CFArrayRef changedKeys, void* context);

 private:
  // The worker's body: makes the store, reports the console user and runs the loop until
  // StopListening.
  void SetupEventSource();

  const std::shared_ptr<quelt::log::Logger> m_log;
  const std::shared_ptr<quelt::task::TaskExecutor> m_executor;

  std::mutex m_callbackLock;
  UserChangeHandler m_handler;  // guarded by m_callbackLock; empty when not listening

  std::mutex m_runLoopLock;
  CFRunLoopRef m_runLoop = nullptr;          // guarded by m_runLoopLock; retained
  CFRunLoopSourceRef m_runLoopSource = nullptr;  // guarded by m_runLoopLock; retained
  bool m_stopping = false;                   // guarded by m_runLoopLock
  quelt::task::WorkTask<void()> m_worker;    // guarded by m_runLoopLock
};

class SessionEventSource {
 public:
  using Handler = std::function<void(const _sessionEventData& event)>;

  static constexpr const char* kLoggerName = "telemetry::SessionEventSourceMac";

  // An empty executor means the daemon's shared one (for the change monitor's worker).
  explicit SessionEventSource(std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr);
  virtual ~SessionEventSource();
  SessionEventSource(const SessionEventSource&) = delete;
  SessionEventSource& operator=(const SessionEventSource&) = delete;

  // Joins the logger group and makes the login-record reader and the change monitor.
  virtual TlmStatus Init(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);
  virtual TlmStatus StartListening();
  virtual TlmStatus StopListening();
  virtual uint32_t Subscribe(Handler handler);
  virtual void Unsubscribe(uint32_t key);
  virtual std::vector<_sessionObj> GetCurrentSessions() const;

 protected:
  // On the listening worker.
  virtual void HandleUserChange(const quelt::PlatformString& user, bool initial);
  // Make the reader and the change monitor when they are not set yet.
  virtual void CreateUtmpxUtils();
  virtual void CreateSessionChangeMonitor();

  const std::shared_ptr<quelt::log::Logger>& Log() const;

  std::shared_ptr<UtmpxUtils> m_utmpx;                   // guarded by m_stateLock
  std::shared_ptr<SessionChangeMonitor> m_changeMonitor;  // guarded by m_stateLock

 private:
  // The log-in time of the user's entry among the current sessions; none without one.
  std::optional<SystemTimePoint> KnownLoginTime(const quelt::PlatformString& user) const;
  bool IsNewLogout(const quelt::PlatformString& user);
  bool IsNewLogin(const quelt::PlatformString& user);
  void UpdateCurrentSessions();

  const std::shared_ptr<quelt::task::TaskExecutor> m_executor;
  std::unique_ptr<quelt::log::GroupMember> m_log;  // set by Init

  mutable std::mutex m_stateLock;
  bool m_listening = false;  // guarded by m_stateLock

  quelt::PlatformString m_currentUser;  // the listening worker's

  mutable std::mutex m_sessionListLock;
  std::vector<_sessionObj> m_currentSessions;  // guarded by m_sessionListLock
  SystemTimePoint m_bootTime{};               // guarded by m_sessionListLock

  std::mutex m_subscriberLock;
  std::map<uint32_t, Handler> m_subscribers;  // guarded by m_subscriberLock
};

}  // namespace telemetry::macos
