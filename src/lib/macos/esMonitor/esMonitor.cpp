#include "macos/esMonitor/esMonitor.h"

#include <string>
#include <utility>

#include "tlmTask/tlmTask.h"

namespace telemetry::macos {

namespace {

constexpr uint32_t kRetriesAtShortInterval = 10;
constexpr std::chrono::nanoseconds kShortRetryInterval = std::chrono::seconds(60);
constexpr std::chrono::nanoseconds kLongRetryInterval = std::chrono::seconds(600);
constexpr uint64_t kMicrosecondsPerSecond = 1'000'000;

// The subscriptions, in this order.
constexpr es_event_type_t kEvents[] = {
    ES_EVENT_TYPE_NOTIFY_EXEC,
    ES_EVENT_TYPE_NOTIFY_EXIT,
    ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK,
    ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK,
    ES_EVENT_TYPE_NOTIFY_AUTHENTICATION,
};

quelt::PlatformString PathOf(const es_file_t* file) {
  if (file == nullptr || file->path.data == nullptr) {
    return {};
  }
  return quelt::PlatformString(file->path.data, file->path.length);
}

uint64_t Microseconds(const timeval& time) {
  return static_cast<uint64_t>(time.tv_sec) * kMicrosecondsPerSecond +
         static_cast<uint64_t>(time.tv_usec);
}

uint64_t Microseconds(const timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * kMicrosecondsPerSecond +
         static_cast<uint64_t>(time.tv_nsec) / 1000;
}

}  // namespace

std::shared_ptr<ESMonitor> ESMonitor::GetInstance(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup) {
  static std::once_flag once;
  // Lives until the process ends: the daemon stops it, and nothing may outlive it.
  static std::shared_ptr<ESMonitor>* instance = nullptr;
  std::call_once(once, [&loggerGroup] {
    instance = new std::shared_ptr<ESMonitor>(std::make_shared<ESMonitor>(loggerGroup));
  });
  return *instance;
}

ESMonitor::ESMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                     std::shared_ptr<quelt::task::TaskExecutor> executor)
    : m_log(kLoggerName, loggerGroup),
      m_executor(executor ? std::move(executor) : TlmTask::GetExecutor()),
      m_certUtils(std::make_shared<CertUtils>()) {
}

ESMonitor::~ESMonitor() {
  // No client task runs after this, and no message handler after the client is gone.
  m_clientTask = quelt::task::TimerTask();
  m_client.reset();
}

void ESMonitor::SetCertUtils(std::shared_ptr<CertUtils> certUtils) {
  std::lock_guard lock(m_mutex);
  m_certUtils = std::move(certUtils);
}

TlmStatus ESMonitor::Start() {
  QUELT_LOG_DEBUG(m_log.Get(), "Start ESMonitor...");
  std::lock_guard lock(m_mutex);
  if (m_state != EsMonitorState::Stopped) {
    QUELT_LOG_ERROR(m_log.Get(), "Failed to start ESMonitor: invalid state.");
    return TlmStatus::InvalidState;
  }
  if (TlmStatus status = CheckEntitlement(); status != TlmStatus::Success) {
    return status;
  }
  m_retryCount = 0;
  m_state = EsMonitorState::Running;
  // A timer of its own for every start, so that a start after a stop tries again.
  m_clientTask = quelt::task::TimerTask(
      m_executor->CreateTimerTaskContext([this] { OnESClientTask(); }));
  m_clientTask.Start(0, 0);
  QUELT_LOG_DEBUG(m_log.Get(), "Started ESMonitor.");
  return TlmStatus::Success;
}

TlmStatus ESMonitor::Stop() {
  QUELT_LOG_DEBUG(m_log.Get(), "Stop ESMonitor...");
  quelt::task::TimerTask task;
  {
    std::unique_lock lock(m_mutex);
    if (m_state != EsMonitorState::Running) {
      QUELT_LOG_ERROR(m_log.Get(), "Failed to stop ESMonitor: invalid state.");
      return TlmStatus::InvalidState;
    }
    m_clientGone = false;
    m_state = EsMonitorState::Stopping;
    // A pending retry is replaced: the task runs at once and finds the monitor stopping.
    m_clientTask.Start(0, 0);
    m_stopCondition.wait(lock, [this] { return m_clientGone; });
    task = std::move(m_clientTask);
  }
  // Closing waits for a running call of the task, which needs the mutex.
  task = quelt::task::TimerTask();
  {
    std::lock_guard lock(m_mutex);
    m_state = EsMonitorState::Stopped;
    m_retryCount = 0;
  }
  QUELT_LOG_DEBUG(m_log.Get(), "Stopped ESMonitor.");
  return TlmStatus::Success;
}

void ESMonitor::OnESClientTask() {
  std::lock_guard lock(m_mutex);
  switch (m_state) {
    case EsMonitorState::Running:
      if (CreateEsClient() == EsClientResult::Retry) {
        m_clientTask.Start(GetRetryInterval().count(), 0);
      }
      break;
    case EsMonitorState::Stopping:
      // A second run (the re-arm raced a pending fire) has nothing left to do.
      if (!m_clientGone) {
        DestroyEsClient();
        m_clientGone = true;
        m_stopCondition.notify_all();
      }
      break;
    case EsMonitorState::Stopped:
      break;
  }
}

quelt::SignalConnection ESMonitor::SubscribeProcessEvent(ProcessHandler handler) {
  QUELT_LOG_INFO(m_log.Get(), "Subscribe process event.");
  return m_processSignal.Connect(std::move(handler));
}

quelt::SignalConnection ESMonitor::SubscribeUserActionEvent(UserActionHandler handler) {
  QUELT_LOG_DEBUG(m_log.Get(), "Subscribe Session event");
  return m_userActionSignal.Connect(std::move(handler));
}

quelt::SignalConnection ESMonitor::SubscribeAuthEvent(AuthHandler handler) {
  QUELT_LOG_DEBUG(m_log.Get(), "Subscribe Authentication event");
  return m_authSignal.Connect(std::move(handler));
}

EsClientResult ESMonitor::CreateEsClient() {
  QUELT_LOG_INFO(m_log.Get(), "Try to create the esclient.");
  m_client.reset();
  UniqueClient client;
  // The handler holds a plain pointer: deleting the client waits for a running handler, and
  // the destructor deletes it first.
  ESMonitor* self = this;
  const es_new_client_result_t result = es_new_client(
      client.put(), [self](es_client_t*, const es_message_t* message) {
        self->OnESMessageCallback(message);
      });
  if (result == ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED) {
    QUELT_LOG_INFO(m_log.Get(), "Reschedule to create esclient.");
    ++m_retryCount;
    return EsClientResult::Retry;
  }
  if (result != ES_NEW_CLIENT_RESULT_SUCCESS) {
    QUELT_LOG_ERROR(m_log.Get(), "Failed to create new ES client: {}", static_cast<uint32_t>(result));
    return EsClientResult::Failed;
  }
  if (es_subscribe(client.get(), kEvents, static_cast<uint32_t>(std::size(kEvents))) !=
      ES_RETURN_SUCCESS) {
    QUELT_LOG_ERROR(m_log.Get(), "Failed to subscribe to ES events");
    return EsClientResult::Failed;
  }
  m_client = std::move(client);
  QUELT_LOG_INFO(m_log.Get(), "Successfully subscribed to ES events");
  return EsClientResult::Created;
}

void ESMonitor::DestroyEsClient() {
  QUELT_LOG_INFO(m_log.Get(), "Destory the esclient.");
  m_client.reset();
}

TlmStatus ESMonitor::CheckEntitlement() {
  if (!m_certUtils) {
    return TlmStatus::Unexpected;
  }
  const auto entitlements = m_certUtils->Entitlements();
  if (!entitlements) {
    QUELT_LOG_ERROR(m_log.Get(), "Unable to fetch current entitlements");
    return TlmStatus::NotFound;
  }
  QUELT_LOG_ERROR(m_log.Get(), "Enabled entitlements: {}", *entitlements);
  return TlmStatus::Success;
}

int32_t ESMonitor::GetPid(const audit_token_t& token) const {
  return static_cast<int32_t>(audit_token_to_pid(token));
}

uint32_t ESMonitor::GetEuid(const audit_token_t& token) const {
  return static_cast<uint32_t>(audit_token_to_euid(token));
}

std::chrono::nanoseconds ESMonitor::GetRetryInterval() const {
  return m_retryCount < kRetriesAtShortInterval ? kShortRetryInterval : kLongRetryInterval;
}

void ESMonitor::OnESMessageCallback(const es_message_t* message) {
  if (message == nullptr) {
    QUELT_LOG_ERROR(m_log.Get(), "Unexpected null event message.");
    return;
  }
  QUELT_LOG_TRACE(m_log.Get(), "Received ES event type {}.",
                  static_cast<uint32_t>(message->event_type));
  switch (message->event_type) {
    case ES_EVENT_TYPE_NOTIFY_EXEC:
    case ES_EVENT_TYPE_NOTIFY_EXIT:
      OnProcessEventCallback(message);
      break;
    case ES_EVENT_TYPE_NOTIFY_AUTHENTICATION:
      m_authSignal.Emit(message);
      break;
    case ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK:
    case ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK:
      OnUserActionEventCallback(message);
      break;
    default:
      QUELT_LOG_ERROR(m_log.Get(), "Unexpected event type encountered: {}",
                      static_cast<uint32_t>(message->event_type));
      break;
  }
}

void ESMonitor::OnProcessEventCallback(const es_message_t* message) {
  const bool exec = message->event_type == ES_EVENT_TYPE_NOTIFY_EXEC;
  if (!exec && message->event_type != ES_EVENT_TYPE_NOTIFY_EXIT) {
    QUELT_LOG_DEBUG(m_log.Get(), "Unexpected event type in process event callback {}.",
                    static_cast<uint32_t>(message->event_type));
    return;
  }
  const es_process_t* process = message->process;
  if (process == nullptr) {
    QUELT_LOG_ERROR(m_log.Get(), "Invalid es message data.");
    return;
  }
  auto event = std::make_shared<EsProcess>();
  event->eventType = static_cast<uint32_t>(message->event_type);
  event->pid = GetPid(process->audit_token);
  event->euid = GetEuid(process->audit_token);
  event->ppid = process->ppid;
  event->startTime = Microseconds(process->start_time);
  if (exec) {
    if (message->event.exec.target != nullptr) {
      event->path = PathOf(message->event.exec.target->executable);
    }
  } else {
    event->path = PathOf(process->executable);
    event->exitTime = Microseconds(message->time);
  }
  QUELT_LOG_TRACE(m_log.Get(), "Notify process event type {}, pid {}", event->eventType, event->pid);
  m_processSignal.Emit(std::move(event));
}

void ESMonitor::OnUserActionEventCallback(const es_message_t* message) {
  const bool lock = message->event_type == ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK;
  if (!lock && message->event_type != ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK) {
    QUELT_LOG_DEBUG(m_log.Get(), "Unexpected event type in use action event callback {}.",
                    static_cast<uint32_t>(message->event_type));
    return;
  }
  const es_string_token_t* user = nullptr;
  if (lock && message->event.lw_session_lock != nullptr) {
    user = &message->event.lw_session_lock->username;
  } else if (!lock && message->event.lw_session_unlock != nullptr) {
    user = &message->event.lw_session_unlock->username;
  }
  if (user == nullptr || user->data == nullptr || user->length == 0) {
    QUELT_LOG_DEBUG(m_log.Get(), lock ? "Invalid session lock data." : "Invalid session unlock data.");
    return;
  }
  _sessionEventData data;
  data.type = lock ? SessionEventType::Lock : SessionEventType::Unlock;
  data.user = quelt::PlatformString(user->data, user->length);
  QUELT_LOG_TRACE(m_log.Get(), "Notify user action event type {}, user {}",
                  static_cast<uint32_t>(message->event_type), data.user);
  m_userActionSignal.Emit(data);
}

}  // namespace telemetry::macos
