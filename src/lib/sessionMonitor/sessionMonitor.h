// The session monitor's platform-independent base: the table of console sessions, the
// subscribers with their keys, and the running state that subscribers are told about.
//
// The derived monitor (macOS) fills the table, decides what to notify and drives the state;
// this base only keeps subscribers and hands events and status changes to them.
//
// Contract:
//  1. Subscribe needs an event handler (else InvalidParam); a status handler may be empty and
//     then gets no status calls. Keys are 1, 2, 3, ... in subscription order and never reused
//     while the monitor lives; Subscribe with `key` holding a subscribed key fails with
//     AlreadyExists and leaves it; any other value in `key` is overwritten. UnSubscribe
//     succeeds whether or not the key was subscribed; afterwards neither handler is called
//     again (a call running on another thread is waited for).
//  2. A new subscriber receives nothing for the current state or the existing sessions.
//  3. SetMonitorStateUnsafe (called by the derived monitor with the subscriber lock held)
//     announces each change of the running flag once on the status signal. NotifyEvent calls
//     every event handler once, synchronously, on the calling thread.
//  4. Locks: the subscriber lock guards subscribers, state, the last key and the running flag;
//     the session lock (a reader/writer lock) guards the session list. No operation here holds
//     both. Status handlers run with the subscriber lock held and must not call back into
//     Subscribe, UnSubscribe, GetMonitorIsRunning or the start and stop of the same monitor;
//     event handlers run without either lock, on the thread of the source that caused the
//     event.
//  5. Destruction drops every subscriber (disconnecting its handlers).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/signal.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/groupMember.h"
#include "log/loggerGroup.h"
#include "sessionMonitor/sessionTypes.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

class ProcessObject;

class SessionMonitor {
 public:
  using StatusHandler = std::function<void(bool running)>;
  using EventHandler =
      std::function<void(SessionEventType type, const std::shared_ptr<SessionObject>& session)>;

  enum class SessionMonitorState : uint32_t {
    Stopped = 0,
    Running = 2,
  };

  // One subscription; destroying it disconnects both handlers.
  struct SubscriberInfo {
    uint32_t key = 0;
    quelt::SignalConnection statusConnection;
    quelt::SignalConnection eventConnection;
  };

  static constexpr const char* kLoggerName = "telemetry::SessionMonitor";

  // The platform's session monitor (macOS: SessionMonitorMacos), made from the logger group;
  // the settings are not read.
  static std::shared_ptr<SessionMonitor> CreateInstance(
      const std::shared_ptr<quelt::config::Storage>& settings,
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);

  explicit SessionMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);
  virtual ~SessionMonitor();
  SessionMonitor(const SessionMonitor&) = delete;
  SessionMonitor& operator=(const SessionMonitor&) = delete;

  virtual TlmStatus StartMonitor() = 0;
  virtual TlmStatus StopMonitor() = 0;
  virtual std::shared_ptr<SessionObject> GetSessionObjectByProcess(
      const std::shared_ptr<ProcessObject>& process) = 0;
  virtual TlmStatus Subscribe(StatusHandler statusHandler, EventHandler eventHandler,
                              uint32_t& key);
  virtual TlmStatus UnSubscribe(uint32_t key);
  virtual bool GetMonitorIsRunning();
  virtual void OnSessionEvent(const std::shared_ptr<SessionEvent>& event) = 0;
  virtual bool AddSessionObject(const std::shared_ptr<SessionEvent>& event) = 0;
  virtual bool RemoveSessionObject(const std::shared_ptr<SessionEvent>& event) = 0;

 protected:
  void NotifyStatus(bool running) const;
  void NotifyEvent(SessionEventType type, const std::shared_ptr<SessionObject>& session) const;
  // The subscriber lock must be held.
  void SetMonitorStateUnsafe(SessionMonitorState state);

  const std::shared_ptr<quelt::log::Logger>& Log() const { return m_log.Get(); }

  std::shared_mutex m_sessionLock;
  std::list<std::shared_ptr<SessionObject>> m_sessionObjects;  // guarded by m_sessionLock
  std::mutex m_subscriberLock;
  std::list<std::shared_ptr<SubscriberInfo>> m_subscribers;  // guarded by m_subscriberLock
  SessionMonitorState m_state = SessionMonitorState::Stopped;  // guarded by m_subscriberLock
  uint32_t m_lastKey = 0;                                      // guarded by m_subscriberLock
  bool m_running = false;                                      // guarded by m_subscriberLock

 private:
  quelt::log::GroupMember m_log;
  quelt::Signal<bool> m_statusSignal;
  quelt::Signal<SessionEventType, const std::shared_ptr<SessionObject>&> m_eventSignal;
};

}  // namespace telemetry
