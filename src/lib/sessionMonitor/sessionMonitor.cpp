#include "sessionMonitor/sessionMonitor.h"

#include <utility>

namespace telemetry {

SessionMonitor::SessionMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup)
    : m_log(kLoggerName, loggerGroup) {
  QUELT_LOG_INFO(m_log.Get(), "Session monitor is created.");
}

SessionMonitor::~SessionMonitor() {
  std::list<std::shared_ptr<SubscriberInfo>> subscribers;
  {
    std::lock_guard lock(m_subscriberLock);
    subscribers.swap(m_subscribers);
  }
  // Disconnecting waits for a handler running on another thread; no lock of ours is held.
  subscribers.clear();
  QUELT_LOG_INFO(m_log.Get(), "Session monitor is destroyed.");
}

TlmStatus SessionMonitor::Subscribe(StatusHandler statusHandler, EventHandler eventHandler,
                                    uint32_t& key) {
  if (!eventHandler) {
    return TlmStatus::InvalidParam;
  }
  std::lock_guard lock(m_subscriberLock);
  for (const auto& subscriber : m_subscribers) {
    if (subscriber->key == key) {
      return TlmStatus::AlreadyExists;
    }
  }
  auto subscriber = std::make_shared<SubscriberInfo>();
  subscriber->key = ++m_lastKey;
  if (statusHandler) {
    subscriber->statusConnection = m_statusSignal.Connect(std::move(statusHandler));
  }
  subscriber->eventConnection = m_eventSignal.Connect(std::move(eventHandler));
  m_subscribers.push_back(subscriber);
  key = subscriber->key;
  QUELT_LOG_INFO(m_log.Get(), "Subscribe session monitor with key {}", key);
  return TlmStatus::Success;
}

TlmStatus SessionMonitor::UnSubscribe(uint32_t key) {
  std::list<std::shared_ptr<SubscriberInfo>> removed;
  {
    std::lock_guard lock(m_subscriberLock);
    for (auto it = m_subscribers.begin(); it != m_subscribers.end();) {
      if ((*it)->key == key) {
        removed.push_back(std::move(*it));
        it = m_subscribers.erase(it);
      } else {
        ++it;
      }
    }
    QUELT_LOG_INFO(m_log.Get(), "UnSubscribe session monitor with key {}", key);
  }
  // The handlers are disconnected outside the lock: a status handler runs under it, and
  // disconnecting waits for a running handler.
  removed.clear();
  return TlmStatus::Success;
}

bool SessionMonitor::GetMonitorIsRunning() {
  std::lock_guard lock(m_subscriberLock);
  return m_running;
}

void SessionMonitor::SetMonitorStateUnsafe(SessionMonitorState state) {
  m_state = state;
  const bool running = state == SessionMonitorState::Running;
  if (running != m_running) {
    m_running = running;
    NotifyStatus(running);
  }
}

void SessionMonitor::NotifyStatus(bool running) const {
  QUELT_LOG_INFO(m_log.Get(), "Notify running status {} to all subscribers.", running);
  m_statusSignal.Emit(running);
}

void SessionMonitor::NotifyEvent(SessionEventType type,
                                 const std::shared_ptr<SessionObject>& session) const {
  QUELT_LOG_DEBUG(m_log.Get(), "Notify session event with type {} to all subscribers.",
                  static_cast<uint32_t>(type));
  m_eventSignal.Emit(type, session);
}

}  // namespace telemetry
