#include "tlmUserSessionMonitor/tlmUserSessionMonitor.h"

#include <utility>

#include "base/weakMethod.h"
#include "tlmConnection/agentEndpoints.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {

TlmUserSessionMonitor::TlmUserSessionMonitor(
    const std::shared_ptr<quelt::config::Storage>& settings,
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    std::shared_ptr<SessionMonitor> sessionMonitor)
    : m_loggerGroup(loggerGroup),
      m_sessionMonitor(std::move(sessionMonitor)),
      m_log(kLoggerName, loggerGroup) {
  if (settings) {
    m_options = quelt::config::CreateOptionStorage(settings, "TlmUserSessionMonitor");
    m_options->Define(tlmUserSessionMonitorConfig::InstallPath);
  }
}

TlmUserSessionMonitor::~TlmUserSessionMonitor() = default;

TlmUserSessionMonitorState TlmUserSessionMonitor::GetState() const {
  std::lock_guard lock(m_mutex);
  return m_state;
}

void TlmUserSessionMonitor::SetAclMgrForTesting(std::shared_ptr<AclMgr> aclMgr) {
  std::lock_guard lock(m_mutex);
  m_aclMgrForTesting = std::move(aclMgr);
}

TlmStatus TlmUserSessionMonitor::Init(bool testMode) {
  QUELT_LOG_TRACE(Log(), "Init user session monitor...");
  Lock lock(m_mutex);
  if (m_state != TlmUserSessionMonitorState::Created) {
    return TlmStatus::InvalidState;
  }
  if (TlmStatus status = ValidateInSessionApp(); status != TlmStatus::Success) {
    return status;
  }
  auto server = std::make_shared<TlmConnectionServer>(m_loggerGroup);
  if (m_aclMgrForTesting) {
    server->SetAclMgrForTesting(m_aclMgrForTesting);
  }
  // The callbacks come from the IPC library's queue: they reach this object only while it lives.
  const TlmStatus status =
      server->Init(g_userSessionMonitorGUID,
                   quelt::WeakMethod(this, &TlmUserSessionMonitor::HandleMessageFromMonitor),
                   quelt::WeakMethod(this, &TlmUserSessionMonitor::HandleStreamClose), testMode);
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(Log(), "Failed to initialise the agents' IPC server with status {}", status);
    return status;
  }
  m_ipcServer = std::move(server);
  m_state = TlmUserSessionMonitorState::Initialized;
  QUELT_LOG_TRACE(Log(), "User session monitor is initialised.");
  return TlmStatus::Success;
}

TlmStatus TlmUserSessionMonitor::Start() {
  QUELT_LOG_TRACE(Log(), "Starting user session monitor...");
  {
    Lock lock(m_mutex);
    if (m_state != TlmUserSessionMonitorState::Initialized) {
      QUELT_LOG_ERROR(Log(), "Invalid state of starting user session monitor.");
      return TlmStatus::InvalidState;
    }
    m_state = TlmUserSessionMonitorState::Pending;
  }
  // The session monitor calls its status handlers under a lock of its own, and ours take this
  // object's mutex: it is subscribed to and asked without that mutex. A running status that
  // arrives meanwhile starts the work first; the start below then finds it started.
  TlmStatus status = TlmStatus::Success;
  bool running = false;
  if (m_sessionMonitor) {
    uint32_t key = 0;
    status = m_sessionMonitor->Subscribe(
        quelt::WeakMethod(this, &TlmUserSessionMonitor::SessionMonitorStatusCallback),
        quelt::WeakMethod(this, &TlmUserSessionMonitor::SessionMonitorEventCallback), key);
    if (status != TlmStatus::Success) {
      QUELT_LOG_ERROR(Log(), "Failed to subscribe session monitor with status {}", status);
    } else {
      Lock lock(m_mutex);
      m_sessionSubscriptionKey = key;
    }
    running = m_sessionMonitor->GetMonitorIsRunning();
  }
  if (!running) {
    QUELT_LOG_TRACE(Log(), "Complete starting user session monitor.");
    return status;
  }
  QUELT_LOG_INFO(Log(), "Session monitor is running");
  status = StartMonitorImpl();
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(Log(), "Fail to start user session monitor with status {}", status);
  }
  QUELT_LOG_TRACE(Log(), "Complete starting user session monitor.");
  return status;
}

TlmStatus TlmUserSessionMonitor::Stop() {
  QUELT_LOG_INFO(Log(), "Stopping user session monitor...");
  uint32_t key = 0;
  {
    Lock lock(m_mutex);
    if (m_state != TlmUserSessionMonitorState::Pending &&
        m_state != TlmUserSessionMonitorState::Running &&
        m_state != TlmUserSessionMonitorState::Ready) {
      QUELT_LOG_INFO(Log(), "User session monitor already stopped");
      return TlmStatus::Success;
    }
    m_state = TlmUserSessionMonitorState::Stopping;
    key = std::exchange(m_sessionSubscriptionKey, 0);
  }
  // Waits for a status or event handler running on another thread; they need the mutex.
  if (m_sessionMonitor && key != 0) {
    if (TlmStatus status = m_sessionMonitor->UnSubscribe(key); status != TlmStatus::Success) {
      QUELT_LOG_ERROR(Log(), "Unsubscirbe from session monitor failed with status {}", status);
    }
  }
  const TlmStatus status = StopMonitorImpl();
  Lock lock(m_mutex);
  m_state = TlmUserSessionMonitorState::Initialized;
  QUELT_LOG_TRACE(Log(), "Stop user session monitor completed.");
  return status;
}

void TlmUserSessionMonitor::SessionMonitorStatusCallback(bool running) {
  QUELT_LOG_INFO(Log(), "Session monitor callback with status: {}", running);
  TlmUserSessionMonitorState state;
  {
    Lock lock(m_mutex);
    state = m_state;
  }
  // Ready included: the agents and the server go with the session monitor in either state.
  if (state != TlmUserSessionMonitorState::Pending &&
      state != TlmUserSessionMonitorState::Running && state != TlmUserSessionMonitorState::Ready) {
    return;
  }
  if (running) {
    StartMonitorImpl();
  } else {
    StopMonitorImpl();
  }
}

TlmStatus TlmUserSessionMonitor::SubscribeMessage(MessageHandler onMessage, StatusHandler onStatus,
                                                  uint32_t& key) {
  if (!onMessage && !onStatus) {
    return TlmStatus::InvalidParam;
  }
  Lock lock(m_mutex);
  for (const auto& subscriber : m_subscribers) {
    if (subscriber->id == key) {
      return TlmStatus::AlreadyExists;
    }
  }
  auto subscriber = std::make_shared<SubscriberInfo>();
  subscriber->id = ++m_lastSubscriberKey;
  if (onMessage) {
    subscriber->messageConnection = m_messageSignal.Connect(std::move(onMessage));
  }
  if (onStatus) {
    subscriber->statusConnection = m_statusSignal.Connect(std::move(onStatus));
  }
  m_subscribers.push_back(std::move(subscriber));
  key = m_lastSubscriberKey;
  QUELT_LOG_INFO(Log(), "Subscribe message callback successfully with key {}", key);
  return TlmStatus::Success;
}

TlmStatus TlmUserSessionMonitor::UnSubscribeMessage(uint32_t key) {
  std::list<std::shared_ptr<SubscriberInfo>> removed;
  {
    Lock lock(m_mutex);
    for (auto it = m_subscribers.begin(); it != m_subscribers.end();) {
      if ((*it)->id == key) {
        removed.push_back(std::move(*it));
        it = m_subscribers.erase(it);
      } else {
        ++it;
      }
    }
    QUELT_LOG_INFO(Log(), "Un-subscribe message callback successfully with key {}", key);
  }
  // Disconnecting waits for a handler running on another thread, which may need the mutex.
  removed.clear();
  return TlmStatus::Success;
}

void TlmUserSessionMonitor::SendMessageToMonitor(const quelt::PlatformString& streamName,
                                                 TlmOpCode op, std::string_view body) {
  Lock lock(m_mutex);
  if (!Started() || streamName.empty() || !m_ipcServer) {
    return;
  }
  m_ipcServer->SendIpcMessageToOne(streamName, op, body);
}

void TlmUserSessionMonitor::SendMessageToAllMonitors(TlmOpCode op, std::string_view body) {
  Lock lock(m_mutex);
  if (!Started() || !m_ipcServer) {
    return;
  }
  m_ipcServer->SendIpcMessageToAll(op, body);
}

bool TlmUserSessionMonitor::Started() const {
  // Ready included: the server sends to ready agents only, and the first makes this Ready.
  return m_state == TlmUserSessionMonitorState::Running ||
         m_state == TlmUserSessionMonitorState::Ready;
}

void TlmUserSessionMonitor::RaiseMessage(const std::shared_ptr<TlmMsg>& msg) {
  m_messageSignal.Emit(msg);
}

}  // namespace telemetry
