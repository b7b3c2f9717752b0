// The daemon's session monitor on macOS: one session object per console user, from the session
// event source's log-ons, log-outs and switches and the Endpoint Security client's locks and
// unlocks, and the events about them for the base's subscribers (sessionMonitor.h).
//
// Contract (beyond sessionMonitor.h):
//  1. The setters are called before StartMonitor, never while the monitor runs; they do not
//     lock.
//  2. StartMonitor (Stopped -> Running) needs the event source (else Unexpected, nothing
//     changes). It subscribes to the source, connects to the Endpoint Security client's locks
//     and unlocks when there is a client (without one it starts anyway, with a warning, and no
//     lock events come), and fills the table silently with the source's current sessions
//     ("root" among them). A start while not Stopped, or a stop while not Running, logs and
//     gives InvalidState.
//  3. Notified: Logon for a user who gets a new object, Logout for a user whose object is
//     removed, Switch, Lock and Unlock for a user who has an object. Each notification carries
//     the user's object (a SessionObjectMacos), is made without any lock of this class held, on
//     the thread of the source that caused it (the event source's worker, or the client's
//     queue), and may run at the same time as one from the other source.
//  4. StopMonitor lets both sources go (waiting for a callback in progress), empties the table
//     and drops every subscriber of the base: a subscriber that wants to follow a later start
//     subscribes again. The waits are made without the subscriber lock.
//  5. Console users (for GetSessionObjectByProcess) are the local users' account names
//     (UserUtils::ListLocalUserNames), read at the start and after every source event. A
//     process of another user (a system account, or a user id without one) belongs to root's
//     session.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>

#include "base/signal.h"
#include "macos/esMonitor/esMonitor.h"
#include "macos/sessionEventSource/sessionEventSource.h"
#include "macos/utils/userUtils.h"
#include "sessionMonitor/sessionMonitor.h"

namespace telemetry::macos {

class SessionMonitorMacos : public SessionMonitor {
 public:
  explicit SessionMonitorMacos(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);
  ~SessionMonitorMacos() override;

  TlmStatus StartMonitor() override;
  TlmStatus StopMonitor() override;
  std::shared_ptr<SessionObject> GetSessionObjectByProcess(
      const std::shared_ptr<ProcessObject>& process) override;
  void OnSessionEvent(const std::shared_ptr<SessionEvent>& event) override;
  bool AddSessionObject(const std::shared_ptr<SessionEvent>& event) override;
  bool RemoveSessionObject(const std::shared_ptr<SessionEvent>& event) override;

  virtual void SetSessionEventSource(std::shared_ptr<SessionEventSource> source);
  virtual void SetUserUtils(std::shared_ptr<UserUtils> userUtils);
  virtual void SetESMonitor(std::shared_ptr<ESMonitor> esMonitor);
  // A copy of the table.
  virtual std::list<std::shared_ptr<SessionObject>> GetSessionObjects();
  virtual void HandleSessionSwitch(const _sessionEventData& data);

  bool isConsoleUser(const quelt::PlatformString& user);
  // The first object of `user`, or null.
  std::shared_ptr<SessionObject> GetSessionObject(const quelt::PlatformString& user);

 protected:
  // Null when no identifier can be made.
  virtual std::shared_ptr<SessionObjectMacos> CreateSessionObject(
      const quelt::PlatformString& user);

 private:
  void RetrieveConsoleUsers();
  void EventSourceCallback(const _sessionEventData& data);
  void ESClientCallback(const _sessionEventData& data);
  // The caller holds the session lock.
  std::shared_ptr<SessionObject> FindUnsafe(const quelt::PlatformString& user) const;

  std::shared_ptr<UserUtils> m_userUtils;
  std::shared_ptr<SessionEventSource> m_eventSource;
  std::shared_ptr<ESMonitor> m_esMonitor;
  uint32_t m_sourceKey = 0;  // guarded by m_subscriberLock
  bool m_subscribedToSource = false;  // guarded by m_subscriberLock
  bool m_stopping = false;   // guarded by m_subscriberLock

  std::mutex m_consoleUserLock;
  std::set<quelt::PlatformString> m_consoleUsers;  // guarded by m_consoleUserLock

  quelt::SignalConnection m_userActionConnection;  // guarded by m_subscriberLock
};

}  // namespace telemetry::macos
