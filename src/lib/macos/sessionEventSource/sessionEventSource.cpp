#include "macos/sessionEventSource/sessionEventSource.h"

#include <algorithm>
#include <utility>

#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"
#include "tlmTask/tlmTask.h"

namespace telemetry::macos {

namespace {

const std::shared_ptr<quelt::log::Logger>& NoLogger() {
  static const auto* none = new std::shared_ptr<quelt::log::Logger>();
  return *none;
}

int64_t Micros(SystemTimePoint time) {
  return time.time_since_epoch().count();
}

}  // namespace

// ---- SessionChangeMonitor ----------------------------------------------------------------------

SessionChangeMonitor::SessionChangeMonitor(std::shared_ptr<quelt::log::Logger> logger,
                                           std::shared_ptr<quelt::task::TaskExecutor> executor)
    : m_log(std::move(logger)),
      m_executor(executor ? std::move(executor) : TlmTask::GetExecutor()) {}

SessionChangeMonitor::~SessionChangeMonitor() {
  StopListening();
}

void SessionChangeMonitor::StartListening(UserChangeHandler handler) {
  if (!handler) {
    QUELT_LOG_WARN(m_log, "User change callback is nullptr, return.");
    return;
  }
  {
    std::lock_guard lock(m_callbackLock);
    if (m_handler) {
      QUELT_LOG_WARN(m_log, "Monitor has started listening, return.");
      return;
    }
    m_handler = std::move(handler);
  }
  std::lock_guard lock(m_runLoopLock);
  m_stopping = false;
  m_worker = quelt::task::CreateWorkTask(m_executor, [this] { SetupEventSource(); });
  m_worker.Submit();
}

void SessionChangeMonitor::SetupEventSource() {
  SCDynamicStoreContext context{0, this, nullptr, nullptr, nullptr};
  CFRef<SCDynamicStoreRef> store(SCDynamicStoreCreate(
      kCFAllocatorDefault, CFSTR("com.apple.dts.SessionConsoleUser"), UserChangeCallback,
      &context));
  if (!store) {
    QUELT_LOG_WARN(m_log, "SCDynamicStoreKeyCreateConsoleUser failed");
    return;
  }
  CFRef<CFStringRef> key(SCDynamicStoreKeyCreateConsoleUser(kCFAllocatorDefault));
  const void* keys[] = {key.Get()};
  CFRef<CFArrayRef> keyList(
      key ? CFArrayCreate(kCFAllocatorDefault, keys, 1, &kCFTypeArrayCallBacks) : nullptr);
  if (!keyList || !SCDynamicStoreSetNotificationKeys(store.Get(), keyList.Get(), nullptr)) {
    QUELT_LOG_WARN(m_log, "SCDynamicStoreSetNotificationKeys failed");
    return;
  }
  CFRef<CFRunLoopSourceRef> source(
      SCDynamicStoreCreateRunLoopSource(kCFAllocatorDefault, store.Get(), 0));
  if (!source) {
    QUELT_LOG_WARN(m_log, "SCDynamicStoreCreateRunLoopSource failed");
    return;
  }
  {
    std::lock_guard lock(m_runLoopLock);
    if (m_stopping) {
      return;
    }
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    m_runLoop = static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(loop)));
    m_runLoopSource = static_cast<CFRunLoopSourceRef>(const_cast<void*>(CFRetain(source.Get())));
    CFRunLoopAddSource(loop, source.Get(), kCFRunLoopDefaultMode);
  }
  const quelt::PlatformString user = CopyCurrentConsoleUsername(store.Get());
  if (!user.empty()) {
    OnUserSwitched(user, true);
  }
  {
    std::lock_guard lock(m_callbackLock);
    if (!m_handler) {
      return;  // stopped meanwhile: the stop has taken the source out of the loop
    }
  }
  // Ends when StopListening stops the loop, or finds it without the source.
  CFRunLoopRun();
}

void SessionChangeMonitor::UserChangeCallback(SCDynamicStoreRef store, CFArrayRef,
                                              void* context) {
  auto* self = static_cast<SessionChangeMonitor*>(context);
  if (self == nullptr) {
    return;
  }
  self->OnUserSwitched(CopyCurrentConsoleUsername(store), false);
}

quelt::PlatformString SessionChangeMonitor::CopyCurrentConsoleUsername(SCDynamicStoreRef store) {
  CFRef<CFStringRef> user(SCDynamicStoreCopyConsoleUser(store, nullptr, nullptr));
  if (!user || CFEqual(user.Get(), CFSTR("loginwindow"))) {
    return {};
  }
  return GetStringFromCFString(user.Get());
}

void SessionChangeMonitor::OnUserSwitched(const quelt::PlatformString& user, bool initial) {
  std::lock_guard lock(m_callbackLock);
  if (m_handler) {
    m_handler(user, initial);
  }
}

void SessionChangeMonitor::StopListening() {
  {
    // Waits for a handler call in progress.
    std::lock_guard lock(m_callbackLock);
    m_handler = nullptr;
  }
  quelt::task::WorkTask<void()> worker;
  {
    std::lock_guard lock(m_runLoopLock);
    m_stopping = true;
    if (m_runLoop != nullptr) {
      // Without its source a run that has not begun yet returns at once.
      if (CFRunLoopContainsSource(m_runLoop, m_runLoopSource, kCFRunLoopDefaultMode)) {
        CFRunLoopRemoveSource(m_runLoop, m_runLoopSource, kCFRunLoopDefaultMode);
      }
      CFRelease(m_runLoopSource);
      m_runLoopSource = nullptr;
      CFRunLoopStop(m_runLoop);
      CFRelease(m_runLoop);
      m_runLoop = nullptr;
    }
    worker = std::move(m_worker);
  }
  // The worker takes the run-loop lock before it runs the loop: waited for without it.
  worker.Sync();
}

// ---- SessionEventSource --------------------------------------------------------------------------

SessionEventSource::SessionEventSource(std::shared_ptr<quelt::task::TaskExecutor> executor)
    : m_executor(std::move(executor)) {}

SessionEventSource::~SessionEventSource() {
  StopListening();
}

const std::shared_ptr<quelt::log::Logger>& SessionEventSource::Log() const {
  return m_log ? m_log->Get() : NoLogger();
}

TlmStatus SessionEventSource::Init(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup) {
  std::lock_guard lock(m_stateLock);
  if (!m_log) {
    m_log = std::make_unique<quelt::log::GroupMember>(kLoggerName, loggerGroup);
    QUELT_LOG_INFO(Log(), "Initialized");
  }
  CreateUtmpxUtils();
  CreateSessionChangeMonitor();
  return TlmStatus::Success;
}

void SessionEventSource::CreateUtmpxUtils() {
  if (!m_utmpx) {
    m_utmpx = std::make_shared<UtmpxUtils>();
  }
}

void SessionEventSource::CreateSessionChangeMonitor() {
  if (!m_changeMonitor) {
    m_changeMonitor = std::make_shared<SessionChangeMonitor>(Log(), m_executor);
  }
}

TlmStatus SessionEventSource::StartListening() {
  std::lock_guard lock(m_stateLock);
  if (m_listening) {
    return TlmStatus::Success;
  }
  if (m_utmpx) {
    const SystemTimePoint boot = m_utmpx->GetBootTime();
    {
      std::lock_guard sessions(m_sessionListLock);
      m_bootTime = boot;
    }
    UpdateCurrentSessions();
  }
  if (m_changeMonitor) {
    m_changeMonitor->StartListening(
        [this](const quelt::PlatformString& user, bool initial) { HandleUserChange(user, initial); });
  }
  m_listening = true;
  return TlmStatus::Success;
}

TlmStatus SessionEventSource::StopListening() {
  std::lock_guard lock(m_stateLock);
  if (!m_listening) {
    return TlmStatus::Success;
  }
  if (m_changeMonitor) {
    m_changeMonitor->StopListening();
  }
  m_listening = false;
  return TlmStatus::Success;
}

uint32_t SessionEventSource::Subscribe(Handler handler) {
  std::lock_guard lock(m_subscriberLock);
  uint32_t key = 0;
  // The map is ordered: the first gap, or the end.
  for (const auto& [taken, unused] : m_subscribers) {
    if (taken != key) {
      break;
    }
    ++key;
  }
  m_subscribers.emplace(key, std::move(handler));
  return key;
}

void SessionEventSource::Unsubscribe(uint32_t key) {
  std::lock_guard lock(m_subscriberLock);
  if (m_subscribers.erase(key) == 0) {
    QUELT_LOG_INFO(Log(), "Client {} has not subscribed session event source.", key);
  }
}

std::vector<_sessionObj> SessionEventSource::GetCurrentSessions() const {
  std::lock_guard lock(m_sessionListLock);
  return m_currentSessions;
}

void SessionEventSource::UpdateCurrentSessions() {
  // Read without the lock: the history walk is slow and takes a lock of its own.
  std::vector<_sessionObj> sessions;
  for (const auto& user : m_utmpx->GetLoginUsers()) {
    sessions.push_back({user, m_utmpx->GetLoginTime(user)});
  }
  std::lock_guard lock(m_sessionListLock);
  m_currentSessions = std::move(sessions);
}

std::optional<SystemTimePoint> SessionEventSource::KnownLoginTime(
    const quelt::PlatformString& user) const {
  std::lock_guard lock(m_sessionListLock);
  const auto entry = std::find_if(m_currentSessions.begin(), m_currentSessions.end(),
                                  [&](const _sessionObj& session) { return session.user == user; });
  if (entry == m_currentSessions.end()) {
    return std::nullopt;
  }
  return entry->loginTime;
}

bool SessionEventSource::IsNewLogout(const quelt::PlatformString& user) {
  const SystemTimePoint logout = m_utmpx->GetLogoutTime(user);
  const std::optional<SystemTimePoint> known = KnownLoginTime(user);
  if (!known || !(logout > *known)) {
    return false;
  }
  UpdateCurrentSessions();
  return true;
}

bool SessionEventSource::IsNewLogin(const quelt::PlatformString& user) {
  const SystemTimePoint login = m_utmpx->GetLoginTime(user);
  SystemTimePoint known{};
  if (const auto entry = KnownLoginTime(user)) {
    known = *entry;
  } else {
    std::lock_guard lock(m_sessionListLock);
    known = m_bootTime;
  }
  if (!(known < login)) {
    return false;
  }
  UpdateCurrentSessions();
  return true;
}

void SessionEventSource::HandleUserChange(const quelt::PlatformString& user, bool initial) {
  if (initial) {
    m_currentUser = user;
    return;
  }
  // The reader is set by Init before listening starts, and never changes while it listens.
  if (!m_utmpx) {
    QUELT_LOG_WARN(Log(), "Session Event log is not set.");
    return;
  }
  if (user == m_currentUser) {
    QUELT_LOG_INFO(Log(), "User {} is not updated.", user);
    return;
  }
  _sessionEventData event;
  if (user.empty()) {
    if (!IsNewLogout(m_currentUser)) {
      return;
    }
    event.type = SessionEventType::Logout;
    event.user = m_currentUser;
    event.timestamp = m_utmpx->GetLoginTime(m_currentUser);
    m_currentUser.clear();
  } else {
    event.type = IsNewLogin(user) ? SessionEventType::Logon : SessionEventType::Switch;
    event.user = user;
    event.timestamp = m_utmpx->GetLoginTime(user);
    m_currentUser = user;
  }
  std::lock_guard lock(m_subscriberLock);
  for (const auto& [key, handler] : m_subscribers) {
    if (handler) {
      handler(event);
    }
  }
  QUELT_LOG_INFO(Log(), "Send event with user {}, type {} and timestamp {}", event.user,
                 static_cast<uint32_t>(event.type), Micros(event.timestamp));
}

}  // namespace telemetry::macos
