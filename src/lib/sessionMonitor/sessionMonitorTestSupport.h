// A session monitor for the tests of its subscribers: nothing of its own runs; the test sets
// its running state (told to the status handlers) and raises its events. For tests only.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "sessionMonitor/sessionMonitor.h"
#include "sessionMonitor/sessionTypes.h"

namespace telemetry::testing {

class TestSessionMonitor : public SessionMonitor {
 public:
  TestSessionMonitor() : SessionMonitor(nullptr) {}
  TlmStatus StartMonitor() override { return TlmStatus::Success; }
  TlmStatus StopMonitor() override { return TlmStatus::Success; }
  std::shared_ptr<SessionObject> GetSessionObjectByProcess(
      const std::shared_ptr<ProcessObject>&) override {
    return nullptr;
  }
  void OnSessionEvent(const std::shared_ptr<SessionEvent>&) override {}
  bool AddSessionObject(const std::shared_ptr<SessionEvent>&) override { return false; }
  bool RemoveSessionObject(const std::shared_ptr<SessionEvent>&) override { return false; }

  // Tells the status handlers of a change, on the calling thread.
  void SetRunning(bool running) {
    std::lock_guard lock(m_subscriberLock);
    SetMonitorStateUnsafe(running ? SessionMonitorState::Running : SessionMonitorState::Stopped);
  }
  // An event without a session object.
  void Raise(SessionEventType type) { NotifyEvent(type, nullptr); }
  // An event about `user`'s session.
  void RaiseFor(SessionEventType type, const std::string& user) {
    NotifyEvent(type, std::make_shared<macos::SessionObjectMacos>(_TlmUuid{}, user));
  }
  size_t Subscribers() {
    std::lock_guard lock(m_subscriberLock);
    return m_subscribers.size();
  }
};

}  // namespace telemetry::testing
