#include "macos/ioPwrMonitor/ioPwrMonitor.h"

#include <utility>

#include "tlmTask/tlmTask.h"

namespace telemetry::macos {

namespace {

TlmTimePoint ToEventTime(std::chrono::system_clock::time_point time) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(time);
}

bool IsSet(std::chrono::steady_clock::time_point time) {
  return time.time_since_epoch().count() > 0;
}

bool IsSet(std::chrono::system_clock::time_point time) {
  return time.time_since_epoch().count() > 0;
}

// The messages the system waits for before it goes on.
bool ExpectsAcknowledgement(uint32_t messageType) {
  return messageType == kIOMessageCanSystemSleep || messageType == kIOMessageSystemWillSleep ||
         messageType == kIOMessageSystemWillNotSleep;
}

}  // namespace

std::shared_ptr<IOPwrMonitor> IOPwrMonitor::GetInstance(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup) {
  static std::once_flag once;
  // Lives until the process ends: the daemon stops it, and its worker names it until then.
  static std::shared_ptr<IOPwrMonitor>* instance = nullptr;
  std::call_once(once, [&loggerGroup] {
    instance = new std::shared_ptr<IOPwrMonitor>(std::make_shared<IOPwrMonitor>(loggerGroup));
  });
  return *instance;
}

IOPwrMonitor::IOPwrMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                           std::shared_ptr<quelt::task::TaskExecutor> executor,
                           std::chrono::milliseconds readyWait)
    : m_log(kLoggerName, loggerGroup),
      m_executor(executor ? std::move(executor) : TlmTask::GetExecutor()),
      m_readyWait(readyWait) {}

IOPwrMonitor::~IOPwrMonitor() {
  // The worker is parked in its run loop while started: it must end before the members go.
  std::unique_lock lock(m_mutex);
  if (m_state == IOPwrMonitorState::Started) {
    m_state = IOPwrMonitorState::Stopping;
    StopProcessingNotifs(lock);
    m_state = IOPwrMonitorState::Stopped;
  }
  quelt::task::WorkTask<void()> worker = std::move(m_worker);
  lock.unlock();
}

IOPwrMonitorState IOPwrMonitor::GetState() {
  std::lock_guard lock(m_mutex);
  return m_state;
}

TlmStatus IOPwrMonitor::Start() {
  QUELT_LOG_TRACE(m_log.Get(), "Enter Start()");
  std::unique_lock lock(m_mutex);
  auto invalid = [this] {
    QUELT_LOG_ERROR(m_log.Get(), "Failed to start. Invalid current state: {}",
                    static_cast<uint32_t>(m_state));
    QUELT_LOG_TRACE(m_log.Get(), "Exit Start({})", TlmStatus::InvalidState);
    return TlmStatus::InvalidState;
  };
  if (m_state != IOPwrMonitorState::Stopped) {
    return invalid();
  }
  // The worker of an earlier start that gave up waiting: it leaves as soon as it runs, but
  // closing its handle waits for that, and it needs the mutex.
  quelt::task::WorkTask<void()> previous = std::move(m_worker);
  lock.unlock();
  previous = quelt::task::WorkTask<void()>();
  lock.lock();
  if (m_state != IOPwrMonitorState::Stopped) {
    return invalid();
  }
  m_state = IOPwrMonitorState::Starting;
  m_ready = false;
  m_failed = false;
  const uint64_t generation = ++m_generation;
  m_worker = quelt::task::CreateWorkTask(m_executor,
                                         [this, generation] { StartProcessingNotifs(generation); });
  m_worker.Submit();
  const bool ready = m_readyCondition.wait_for(lock, m_readyWait, [this] {
    return m_ready || m_failed;
  }) && m_ready;
  // The worker set the state to Started with the ready flag. A worker that comes later finds
  // the start abandoned and leaves; its handle stays until the next start or the destruction.
  if (!ready) {
    m_state = IOPwrMonitorState::Stopped;
  }
  const TlmStatus result = ready ? TlmStatus::Success : TlmStatus::Unexpected;
  QUELT_LOG_TRACE(m_log.Get(), "Exit Start({})", result);
  return result;
}

TlmStatus IOPwrMonitor::Stop() {
  QUELT_LOG_TRACE(m_log.Get(), "Enter Stop()");
  std::unique_lock lock(m_mutex);
  if (m_state != IOPwrMonitorState::Started) {
    QUELT_LOG_ERROR(m_log.Get(), "Failed to stop. Invalid current state: {}",
                    static_cast<uint32_t>(m_state));
    QUELT_LOG_TRACE(m_log.Get(), "Exit Stop({})", TlmStatus::InvalidState);
    return TlmStatus::InvalidState;
  }
  m_state = IOPwrMonitorState::Stopping;
  StopProcessingNotifs(lock);
  m_state = IOPwrMonitorState::Stopped;
  QUELT_LOG_TRACE(m_log.Get(), "Exit Stop({})", TlmStatus::Success);
  return TlmStatus::Success;
}

quelt::SignalConnection IOPwrMonitor::Subscribe(Handler handler) {
  return m_signal.Connect(std::move(handler));
}

void IOPwrMonitor::PowerCallback(void* refCon, io_service_t, uint32_t messageType,
                                 void* messageArgument) {
  if (auto* self = static_cast<IOPwrMonitor*>(refCon)) {
    self->IOPwrCallback(messageType, messageArgument);
  }
}

void IOPwrMonitor::StartProcessingNotifs(uint64_t generation) {
  std::unique_lock lock(m_mutex);
  QUELT_LOG_TRACE(m_log.Get(), "Enter StartProcessingNotifs()");
  if (m_state != IOPwrMonitorState::Starting || generation != m_generation) {
    // Its start gave up waiting: nothing is registered and nothing parks here.
    QUELT_LOG_INFO(m_log.Get(), "The start that submitted this worker has ended; it leaves.");
    return;
  }
  QUELT_LOG_INFO(m_log.Get(), "Registering for IOKit Power notifications.");
  IONotificationPortRef port = nullptr;
  io_object_t notifier = IO_OBJECT_NULL;
  const io_connect_t rootPort =
      IORegisterForSystemPower(this, &port, &IOPwrMonitor::PowerCallback, &notifier);
  if (rootPort == IO_OBJECT_NULL) {
    QUELT_LOG_ERROR(m_log.Get(), "Error registering for Sleep/Wake notifications.");
    m_failed = true;
    m_readyCondition.notify_all();
    return;
  }
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, IONotificationPortGetRunLoopSource(port), kCFRunLoopCommonModes);
  m_rootPowerPort.reset(rootPort);
  m_notifier = notifier;
  m_notifierRegistration.reset(&m_notifier);
  m_notificationPort.reset(port);
  m_runLoop.reset(static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(loop))));
  // Started from here on: a message that the loop delivers next is handled.
  m_ready = true;
  m_state = IOPwrMonitorState::Started;
  m_readyCondition.notify_all();
  lock.unlock();
  // Returns once the stop has stopped the loop, or at once when the stop took the port's source
  // out of it before it began.
  CFRunLoopRun();
  QUELT_LOG_TRACE(m_log.Get(), "Exit StartProcessingNotifs()");
}

void IOPwrMonitor::StopProcessingNotifs(std::unique_lock<std::mutex>& lock) {
  QUELT_LOG_TRACE(m_log.Get(), "Enter StopProcessingNotifs()");
  QUELT_LOG_INFO(m_log.Get(), "Un-Registering from IOKit Power Notifications.");
  if (m_runLoop.is_valid() && m_notificationPort.is_valid()) {
    CFRunLoopRemoveSource(m_runLoop.get(),
                          IONotificationPortGetRunLoopSource(m_notificationPort.get()),
                          kCFRunLoopCommonModes);
    CFRunLoopStop(m_runLoop.get());
  }
  quelt::task::WorkTask<void()> worker = std::move(m_worker);
  lock.unlock();
  // A notification being handled finishes first (it needs the mutex).
  worker.Sync();
  worker = quelt::task::WorkTask<void()>();
  lock.lock();
  m_runLoop.reset();
  m_notifierRegistration.reset();
  m_notifier = IO_OBJECT_NULL;
  m_rootPowerPort.reset();
  m_notificationPort.reset();
  QUELT_LOG_TRACE(m_log.Get(), "Exit StopProcessingNotifs()");
}

void IOPwrMonitor::Acknowledge(void* messageArgument) {
  if (m_rootPowerPort.is_valid()) {
    IOAllowPowerChange(m_rootPowerPort.get(), reinterpret_cast<intptr_t>(messageArgument));
  }
}

void IOPwrMonitor::IOPwrCallback(uint32_t messageType, void* messageArgument) {
  std::lock_guard lock(m_mutex);
  if (m_state != IOPwrMonitorState::Started) {
    QUELT_LOG_DEBUG(m_log.Get(), "Ignoring incoming event. Invalid state: {}",
                    static_cast<uint32_t>(m_state));
    // The system waits for these whatever this monitor is doing.
    if (ExpectsAcknowledgement(messageType)) {
      Acknowledge(messageArgument);
    }
    return;
  }
  switch (messageType) {
    case kIOMessageCanSystemSleep:
      QUELT_LOG_INFO(m_log.Get(), "Received System may Sleep notification.");
      m_sleepStartWall = std::chrono::system_clock::now();
      m_sleepStartSteady = std::chrono::steady_clock::now();
      Acknowledge(messageArgument);
      break;
    case kIOMessageSystemWillSleep:
      QUELT_LOG_INFO(m_log.Get(), "Received System will Sleep notification.");
      PublishSleep();
      m_sleepStartWall = {};
      m_sleepStartSteady = {};
      Acknowledge(messageArgument);
      break;
    case kIOMessageSystemWillNotSleep:
      QUELT_LOG_INFO(m_log.Get(), "Received System Sleep Cancel notification.");
      m_sleepStartWall = {};
      m_sleepStartSteady = {};
      Acknowledge(messageArgument);
      break;
    case kIOMessageSystemWillPowerOn:
      QUELT_LOG_INFO(m_log.Get(), "Received System Will Wake Up notification.");
      m_wakeStartWall = std::chrono::system_clock::now();
      m_wakeStartSteady = std::chrono::steady_clock::now();
      break;
    case kIOMessageSystemHasPoweredOn:
      QUELT_LOG_INFO(m_log.Get(), "Received System Has Woke Up notification.");
      PublishWake();
      m_wakeStartWall = {};
      m_wakeStartSteady = {};
      break;
    default:
      break;
  }
}

void IOPwrMonitor::PublishSleep() {
  const auto elapsed = std::chrono::steady_clock::now() - m_sleepStartSteady;
  const std::chrono::microseconds duration =
      IsSet(m_sleepStartSteady) && elapsed.count() > 0
          ? std::chrono::duration_cast<std::chrono::microseconds>(elapsed)
          : std::chrono::microseconds(0);
  const TlmTimePoint time =
      ToEventTime(IsSet(m_sleepStartWall) ? m_sleepStartWall : std::chrono::system_clock::now());
  QUELT_LOG_INFO(m_log.Get(), "Publishing Sleep({}, {})", FormatTimePoint(time), duration.count());
  Publish(kIOMessageSystemWillSleep, time, duration);
}

void IOPwrMonitor::PublishWake() {
  auto elapsed = std::chrono::steady_clock::now() - m_wakeStartSteady;
  if (!IsSet(m_wakeStartSteady) || elapsed.count() <= 0) {
    elapsed = std::chrono::steady_clock::duration::zero();
  }
  const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(elapsed);
  const TlmTimePoint time = IsSet(m_wakeStartWall)
                                ? ToEventTime(m_wakeStartWall)
                                : ToEventTime(std::chrono::system_clock::now()) - duration;
  QUELT_LOG_INFO(m_log.Get(), "Publishing Wake({}, {})", FormatTimePoint(time), duration.count());
  Publish(kIOMessageSystemHasPoweredOn, time, duration);
}

void IOPwrMonitor::Publish(uint32_t messageType, TlmTimePoint time,
                           std::chrono::microseconds duration) const {
  IOPwrEvent event;
  if (messageType == kIOMessageSystemWillSleep) {
    event.type = static_cast<uint32_t>(IOPwrEventType::Sleep);
  } else if (messageType == kIOMessageSystemHasPoweredOn) {
    event.type = static_cast<uint32_t>(IOPwrEventType::Wake);
  } else {
    return;
  }
  event.time = time;
  event.duration = duration;
  m_signal.Emit(event);
}

}  // namespace telemetry::macos
