/*
 * Two subscriptions feed this code: user-action messages move one lock flag, and authentication
 * messages pass a chain of checks on that flag, the console user, the instigating executable and
 * the record's own fields. An authentication that passes yields a user name, which goes out
 * through the log-on failure signal; an empty optional on the way means the attempt is dropped.
 * The client's queue and the owner's thread share the atomics and the mutex-guarded UserUtils
 * pointer. The callbacks never look at the started flag: the two connections alone decide whether
 * messages arrive.
 */
#include "macos/authMonitor/authMonitor.h"

#include <string_view>
#include <utility>

namespace telemetry::macos {

namespace {

// The text of a token; nothing when it is missing.
std::optional<std::string_view> TextOf(const es_string_token_t& token) {
  // Null data means the field is missing; a present token of length 0 gives an empty view instead,
  // which callers must tell apart.
  if (token.data == nullptr) {
    return std::nullopt;
  }
  // The view is built from the token's length, so a NUL inside the text stays part of it. It
  // borrows the message's memory and must not outlive the callback.
  return std::string_view(token.data, token.length);
}

// The instigator's executable path; nothing when a record on the way is missing.
const es_string_token_t* ExecutablePathOf(const es_process_t* instigator) {
  if (instigator == nullptr || instigator->executable == nullptr) {
    return nullptr;
  }
  return &instigator->executable->path;
}

}  // namespace

AuthMonitor::AuthMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                         std::shared_ptr<ESMonitor> esMonitor)
    : m_log(kLoggerName, loggerGroup),
      m_esMonitor(std::move(esMonitor)),
      m_userUtils(std::make_shared<UserUtils>()) {
}

// The subscribed lambdas hold a bare this, so they are disconnected before any member goes. Left
// to the implicit order, m_locked, declared after the connections, would be gone before them.
AuthMonitor::~AuthMonitor() {
  m_authConnection.Reset();
  m_userActionConnection.Reset();
}

void AuthMonitor::SetUserUtils(std::shared_ptr<UserUtils> userUtils) {
  std::lock_guard lock(m_userUtilsMutex);
  m_userUtils = std::move(userUtils);
}

// Hands out a copy of the pointer taken under the lock. The caller can go on using the object
// after SetUserUtils replaces it, and the mutex is not held while an account lookup runs.
std::shared_ptr<UserUtils> AuthMonitor::Users() const {
  std::lock_guard lock(m_userUtilsMutex);
  return m_userUtils;
}

TlmStatus AuthMonitor::Start() {
  QUELT_LOG_DEBUG(m_log.Get(), "Start AuthMonitor...");
  if (m_started.load()) {
    QUELT_LOG_DEBUG(m_log.Get(), "AuthMonitor has already started.");
    return TlmStatus::InvalidState;
  }
  // A monitor built without a client stays unstarted, so a repeated Start gives the same answer.
  if (!m_esMonitor) {
    return TlmStatus::Unexpected;
  }
  // A message may arrive as soon as a connection exists, even before m_started is set below; the
  // callbacks need only members that the constructor has already filled.
  m_authConnection =
      m_esMonitor->SubscribeAuthEvent([this](const es_message_t* message) {
        AuthEventCallback(message);
      });
  m_userActionConnection = m_esMonitor->SubscribeUserActionEvent(
      [this](const _sessionEventData& data) { UAEventCallback(data); });
  m_started.store(true);
  return TlmStatus::Success;
}

TlmStatus AuthMonitor::Stop() {
  QUELT_LOG_DEBUG(m_log.Get(), "Stop AuthMonitor...");
  if (!m_started.load()) {
    QUELT_LOG_DEBUG(m_log.Get(), "AuthMonitor has already stopped.");
    return TlmStatus::Success;
  }
  m_authConnection.Reset();
  m_userActionConnection.Reset();
  m_started.store(false);
  return TlmStatus::Success;
}

quelt::SignalConnection AuthMonitor::SubscribeLoginFailEvent(LoginFailHandler handler) {
  QUELT_LOG_INFO(m_log.Get(), "Subscribe login fail event.");
  return m_loginFailSignal.Connect(std::move(handler));
}

void AuthMonitor::UAEventCallback(const _sessionEventData& data) {
  QUELT_LOG_INFO(m_log.Get(), "Process Use Action Event Callback.");
  // Other user actions, a log-on for example, leave the flag as it is.
  if (data.type == SessionEventType::Lock) {
    m_locked.store(true);
  } else if (data.type == SessionEventType::Unlock) {
    m_locked.store(false);
  }
}

// The console user is asked for at each authentication, not cached. Unlocked with "alice" at the
// console gives false; locked with "alice", or unlocked with an empty name, gives true.
bool AuthMonitor::ShouldHandleLoginFailEvent() const {
  const std::shared_ptr<UserUtils> users = Users();
  if (!users) {
    return false;
  }
  const quelt::PlatformString consoleUser = users->ConsoleUserName();
  const bool locked = m_locked.load();
  QUELT_LOG_INFO(m_log.Get(), "Current session lock status: {}, session user: {}", locked,
                 consoleUser);
  return locked || consoleUser.empty();
}

void AuthMonitor::AuthEventCallback(const es_message_t* message) const {
  QUELT_LOG_INFO(m_log.Get(), "Process Auth Event Callback.");
  // This gate comes before the null check, so in an unlocked session even a null message returns
  // without a warning.
  if (!ShouldHandleLoginFailEvent()) {
    return;
  }
  if (message == nullptr) {
    QUELT_LOG_WARN(m_log.Get(), "Unexpected null msg pointer.");
    return;
  }
  // The event is a union: its authentication pointer may be read only once the type is known to
  // match.
  if (message->event_type != ES_EVENT_TYPE_NOTIFY_AUTHENTICATION) {
    QUELT_LOG_WARN(m_log.Get(), "Unexpected event type for login failure {}.",
                   static_cast<uint32_t>(message->event_type));
    return;
  }
  const es_event_authentication_t* authentication = message->event.authentication;
  if (authentication == nullptr) {
    QUELT_LOG_WARN(m_log.Get(), "Unexpected null authentication pointer.");
    return;
  }
  if (authentication->success) {
    QUELT_LOG_DEBUG(m_log.Get(), "Authentication is success.");
    return;
  }
  std::optional<quelt::PlatformString> user;
  // The data is a union as well, and the type tells which record pointer is valid. Types without a
  // case here leave before anything is published.
  switch (authentication->type) {
    case ES_AUTHENTICATION_TYPE_TOUCHID:
      user = GetLoginUserForTouchIdAuth(authentication->data.touchid);
      break;
    case ES_AUTHENTICATION_TYPE_OD:
      user = GetLoginUserForOdAuth(authentication->data.od);
      break;
    default:
      return;
  }
  if (user) {
    PublishLoginFailEvent(*user);
  }
}

std::optional<quelt::PlatformString> AuthMonitor::GetLoginUserForOdAuth(
    const es_event_authentication_od_t* record) const {
  // A null record, instigator or executable all end as a null path and share one warning. Past
  // this check the record itself is known to be non-null.
  const es_string_token_t* path = record ? ExecutablePathOf(record->instigator) : nullptr;
  if (path == nullptr) {
    QUELT_LOG_WARN(m_log.Get(), "Unexpected null object with od pointer.");
    return std::nullopt;
  }
  if (path->data == nullptr || path->length == 0) {
    QUELT_LOG_WARN(m_log.Get(), "Unexpected empty executable path.");
    return std::nullopt;
  }
  const std::string_view instigator(path->data, path->length);
  // The whole path must match exactly, letter case included; a program of the same name in another
  // folder does not count.
  if (instigator != s_loginWindowPath && instigator != s_authHostPath) {
    QUELT_LOG_DEBUG(m_log.Get(), "The exec path of auth event is {}", instigator);
    return std::nullopt;
  }
  const auto recordType = TextOf(record->record_type);
  const auto recordName = TextOf(record->record_name);
  if (!recordType || !quelt::PlatformStringCaseInsensitiveEquals(*recordType, "Users") ||
      !recordName) {
    return std::nullopt;
  }
  // The name field of the login window takes any text, a password typed by mistake among it:
  // only the name of an account of this machine leaves the daemon.
  const quelt::PlatformString name(*recordName);
  const std::shared_ptr<UserUtils> users = Users();
  // Without utilities the failure still counts, but under the unknown name. A name with a NUL
  // inside is turned away before the lookup, because a lookup by C string could stop at the NUL
  // and take "alice\0x" for "alice".
  if (!users || name.empty() || name.find('\0') != quelt::PlatformString::npos ||
      !users->GetUserID(name)) {
    return quelt::PlatformString(kUnknownUser);
  }
  return name;
}

std::optional<quelt::PlatformString> AuthMonitor::GetLoginUserForTouchIdAuth(
    const es_event_authentication_touchid_t* record) const {
  // The utilities are checked before the record, since without them an id cannot be turned into a
  // name at all.
  const std::shared_ptr<UserUtils> users = Users();
  if (!users) {
    QUELT_LOG_WARN(m_log.Get(), "UserUtils is null.");
    return std::nullopt;
  }
  const es_string_token_t* path = record ? ExecutablePathOf(record->instigator) : nullptr;
  if (path == nullptr) {
    QUELT_LOG_WARN(m_log.Get(), "Unexpected null object with touchId pointer.");
    return std::nullopt;
  }
  if (path->data == nullptr || path->length == 0) {
    QUELT_LOG_WARN(m_log.Get(), "Unexpected empty executable path.");
    return std::nullopt;
  }
  const std::string_view instigator(path->data, path->length);
  if (instigator != s_coreauthPath) {
    QUELT_LOG_DEBUG(m_log.Get(), "The exec path of auth event is {}", instigator);
    return std::nullopt;
  }
  if (record->touchid_mode != ES_TOUCHID_MODE_VERIFICATION) {
    QUELT_LOG_WARN(m_log.Get(), "Touchid mode is {}.", static_cast<uint32_t>(record->touchid_mode));
    return std::nullopt;
  }
  // The uid field has a meaning only when has_uid is set.
  if (!record->has_uid) {
    QUELT_LOG_WARN(m_log.Get(), "touchId auth does not have uid info.");
    return std::nullopt;
  }
  quelt::PlatformString name = users->GetUserName(static_cast<uint32_t>(record->uid.uid));
  // An id without an account is dropped here, whereas an unmatched Open Directory name is
  // published as unknown.
  if (name.empty()) {
    QUELT_LOG_WARN(m_log.Get(), "Unexpected empty user name.");
    return std::nullopt;
  }
  return name;
}

// The handlers get a reference to this local record, so one that needs the data later must copy
// it.
void AuthMonitor::PublishLoginFailEvent(const quelt::PlatformString& user) const {
  _sessionEventData data;
  data.type = SessionEventType::LogonFailure;
  data.user = user;
  m_loginFailSignal.Emit(data);
}

}  // namespace telemetry::macos
