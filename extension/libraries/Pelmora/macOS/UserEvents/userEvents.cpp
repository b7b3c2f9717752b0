#include "UserEvents/userEvents.h"

#include <dispatch/dispatch.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Common/Logger.h"
#include "Common/accounts.h"
#include "Common/cString.h"
#include "Common/cfUtils.h"
#include "Common/commonUtils.h"
#include "Common/process.h"

namespace Pelmora {

namespace {

using accounts::Account;

const char* Printable(const std::optional<std::string>& name) {
  return name ? name->c_str() : "(null)";
}

// The console user of the store: none for nobody and for the login window.
std::optional<std::string> copyCurrentConsoleUsername(SCDynamicStoreRef store) {
  CFRef<CFStringRef> user(SCDynamicStoreCopyConsoleUser(store, nullptr, nullptr));
  std::optional<std::string> name = stringFrom(user.get());
  if (!name || *name == "loginwindow") {
    return std::nullopt;
  }
  return name;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

bool StartsWithUsers(std::string_view text) {
  constexpr std::string_view kUsers = "users";
  return text.size() >= kUsers.size() &&
         std::equal(kUsers.begin(), kUsers.end(), text.begin(),
                    [](char word, char c) { return word == (c | 0x20); });
}

}  // namespace

std::optional<std::string_view> nameInLogonText(std::string_view text) {
  // "Users" in any case, one blank and a quote; then the name runs, within its line, to the
  // last quote that a blank follows. Each character is looked at a bounded number of times and
  // nothing recurses, whatever the text's length: when a "Users" finds no end in its line, no
  // later one whose name would start in that line can, and the search goes on with the first
  // that could still open before the line's end and name something on the next line
  // ("Users" right before the line break, which counts as the blank).
  constexpr size_t kOpening = 7;  // "Users '"
  for (size_t at = 0; at + kOpening <= text.size(); ++at) {
    if (!StartsWithUsers(text.substr(at)) || !IsBlank(text[at + 5]) || text[at + 6] != '\'') {
      continue;
    }
    const size_t start = at + kOpening;
    size_t end = start;
    while (end < text.size() && !IsLineEnd(text[end])) {
      ++end;
    }
    for (size_t quote = end; quote > start + 1; --quote) {
      const size_t q = quote - 1;
      if (text[q] == '\'' && q + 1 < text.size() && IsBlank(text[q + 1])) {
        return text.substr(start, q - start);
      }
    }
    at = end - 6;  // at least at + 1: the name starts at + 7 or later
  }
  return std::nullopt;
}

std::optional<AuthEvent> readAuthRecord(u_char* record, int length) {
  std::optional<AuthEvent> current;
  int at = 0;
  while (at < length) {
    if (current && !UserEvents::shouldProcessRecord(current->type)) {
      return std::nullopt;
    }
    tokenstr_t token;
    if (au_fetch_tok(&token, record + at, length - at) != 0) {
      return std::nullopt;
    }
    at += static_cast<int>(token.len);
    if (std::optional<uint16_t> event = audit::headerEvent(token)) {
      current.emplace().type = *event;
      continue;
    }
    if (std::optional<audit::SubjectIds> subject = audit::subjectOf(token)) {
      if (current) {
        current->pid = subject->pid;
        current->uid = subject->euid;
        current->ruid = subject->ruid;
        current->sid = subject->sid;
      }
      continue;
    }
    switch (token.id) {
      case AUT_RETURN32:
        if (current) current->result = token.tt.ret32.ret;
        break;
      case AUT_TEXT:
        // No text of an authentication is longer: a longer one is dropped, not cut, so that
        // what a text is taken to name never depends on where it was cut.
        if (current) {
          const std::string_view text(token.tt.text.text);
          if (text.size() <= kMaxAuthTextLength) {
            current->text = std::string(text);
          } else {
            current->text.reset();
          }
        }
        break;
      case AUT_TRAILER:
        if (current) {
          return current;
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

UserEvents::~UserEvents() = default;

bool UserEvents::shouldProcessRecord(uint16_t type) { return type == AUE_auth_user; }

void UserEvents::setSwitchUserCallback(SwitchUserCallback callback) {
  Logger::logDebug("UsersEvents::setSwitchUserCallback");
  m_switchUser = callback;
}

user_events_callback_t UserEvents::callback() {
  std::lock_guard lock(m_callbackLock);
  return m_callback;
}

std::optional<std::string> UserEvents::savedUserName() {
  std::lock_guard lock(m_savedLock);
  return m_savedUserName;
}

void UserEvents::setSavedUserName(std::optional<std::string> name) {
  std::lock_guard lock(m_savedLock);
  m_savedUserName = std::move(name);
}

bool UserEvents::startListening(user_events_callback_t callback) {
  Logger::logDebug("UserEvents::startListening");
  {
    std::lock_guard lock(m_callbackLock);
    m_callback = callback;
  }
  Logger::logDebug("reading off audit pipe for user auth events");
  std::weak_ptr<UserEvents> weak = weak_from_this();
  if (!m_reader.begin(kAuditClasses, [weak](u_char* record, int length) {
        if (auto self = weak.lock()) {
          self->handleRecord(record, length);
        }
      })) {
    std::lock_guard lock(m_callbackLock);
    m_callback = nullptr;
    return false;
  }
  {
    std::lock_guard lock(m_eventSourceLock);
    m_watching = true;
  }
  auto self = shared_from_this();
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                 [self] { self->setupEventSource(); });
  return true;
}

void UserEvents::stopListening() {
  Logger::logDebug("UserEvents::stopListening");
  m_stop = true;
  stopEventSource();
  m_observers.remove();
  {
    std::lock_guard lock(m_callbackLock);
    m_callback = nullptr;
  }
  m_reader.end();
}

void UserEvents::setupEventSource() {
  {
    std::lock_guard lock(m_eventSourceLock);
    m_watcher = std::this_thread::get_id();
  }
  SCDynamicStoreContext context{0, this, nullptr, nullptr, nullptr};
  CFRef<SCDynamicStoreRef> store(SCDynamicStoreCreate(
      kCFAllocatorDefault, CFSTR("com.apple.dts.ConsoleUser"), currentUserChangedCallback,
      &context));
  CFRef<CFStringRef> key(store ? SCDynamicStoreKeyCreateConsoleUser(kCFAllocatorDefault)
                               : nullptr);
  if (!store || !key) {
    Logger::logError("SCDynamicStoreKeyCreateConsoleUser failed");
  } else {
    const void* keys[] = {key.get()};
    CFRef<CFArrayRef> keyList(CFArrayCreate(kCFAllocatorDefault, keys, 1, &kCFTypeArrayCallBacks));
    if (!SCDynamicStoreSetNotificationKeys(store.get(), keyList.get(), nullptr)) {
      Logger::logError("SCDynamicStoreSetNotificationKeys failed");
    } else {
      std::lock_guard lock(m_eventSourceLock);
      // A stop that came first leaves nothing to watch, and the run below returns at once.
      if (!m_stop) {
        m_runLoopSource = SCDynamicStoreCreateRunLoopSource(kCFAllocatorDefault, store.get(), 0);
        if (m_runLoopSource != nullptr) {
          m_runLoop = CFRunLoopGetCurrent();
          CFRetain(m_runLoop);
          CFRunLoopAddSource(m_runLoop, m_runLoopSource, kCFRunLoopDefaultMode);
        } else {
          Logger::logError("SCDynamicStoreCreateRunLoopSource failed");
        }
      }
    }
  }
  const std::optional<std::string> current = copyCurrentConsoleUsername(store.get());
  setSavedUserName(current);
  onUserSwitched(current);
  Logger::logDebug("Current user: %s ", Printable(current));
  store.reset();
  CFRunLoopRun();
  Logger::logDebug("Stopped monitoring user change events.");
  std::lock_guard lock(m_eventSourceLock);
  m_watching = false;
  m_watchEnded.notify_all();
}

void UserEvents::stopEventSource() {
  std::unique_lock lock(m_eventSourceLock);
  if (m_runLoop != nullptr) {
    if (m_runLoopSource != nullptr &&
        CFRunLoopContainsSource(m_runLoop, m_runLoopSource, kCFRunLoopDefaultMode)) {
      CFRunLoopRemoveSource(m_runLoop, m_runLoopSource, kCFRunLoopDefaultMode);
    }
    Logger::logDebug("Will Stop monitoring user change events.");
    CFRunLoopStop(m_runLoop);
    CFRelease(m_runLoop);
    m_runLoop = nullptr;
  }
  if (m_runLoopSource != nullptr) {
    CFRelease(m_runLoopSource);
    m_runLoopSource = nullptr;
  }
  if (m_watcher == std::this_thread::get_id()) {
    return;  // called from the watch itself, which ends when this call returns
  }
  m_watchEnded.wait(lock, [&] { return !m_watching; });
}

void UserEvents::currentUserChangedCallback(SCDynamicStoreRef store, CFArrayRef, void* info) {
  static_cast<UserEvents*>(info)->currentUserChanged(store);
}

void UserEvents::currentUserChanged(SCDynamicStoreRef store) {
  if (callback() == nullptr) {
    return;
  }
  const std::optional<std::string> current = copyCurrentConsoleUsername(store);
  const std::optional<std::string> previous = savedUserName();
  if (!current && !previous) {
    Logger::logDebug("CurrentUserChnaged: Still loading ...");
    return;
  }
  onUserSwitched(current);
  Logger::logDebug("CurrentUserChnaged: Console user Changed from: %s to: %s", Printable(previous),
                   Printable(current));
  auto reportFor = [&](uint32_t type, const std::string& name) {
    const std::optional<Account> account = accounts::named(name);
    report(type, account ? account->uid : 0, 0, 0, 0, account ? account->name : name);
    Logger::logDebug(type == UE_LOGON ? "UE_LOGON User=%s" : "UE_LOGOUT User=%s", name.c_str());
  };
  if (!current) {
    Logger::logDebug("CurrentUserChnaged: User logged out.. Prev user %s..", previous->c_str());
    setSavedUserName(std::nullopt);
    reportFor(UE_LOGOUT, *previous);
  } else if (!previous) {
    Logger::logDebug("CurrentUserChnaged:  User logged in from the login page... New user: %s",
                     current->c_str());
    setSavedUserName(current);
    reportFor(UE_LOGON, *current);
  } else if (*current != *previous) {
    Logger::logDebug("CurrentUserChnaged:  Fast user switch... prev user: %s new user: %s",
                     previous->c_str(), current->c_str());
    Logger::logDebug("CurrentUserChnaged:  Fast user switch... old user:  %s anew user: %s",
                     previous->c_str(), current->c_str());
    setSavedUserName(current);
    reportFor(UE_LOGOUT, *previous);
    reportFor(UE_LOGON, *current);
  } else {
    Logger::logDebug("CurrentUserChnaged: Call back invoked for the same user: %s",
                     current->c_str());
  }
}

void UserEvents::onUserSwitched(const std::optional<std::string>& userName) {
  Logger::logDebug("UserEvents::onUserSwitched %s", Printable(userName));
  addObservers();
  if (SwitchUserCallback switchUser = m_switchUser) {
    switchUser(userName ? userName->c_str() : nullptr);
  }
}

void UserEvents::addObservers() {
  std::weak_ptr<UserEvents> weak = weak_from_this();
  m_observers.renew([weak](const NSNotification& notification) {
    if (auto self = weak.lock()) {
      self->notificationRecevied(notification);
    }
  });
}

void UserEvents::notificationRecevied(const NSNotification& notification) {
  const std::optional<std::string> saved = savedUserName();
  if (!saved) {
    return;
  }
  const std::string name = stringFrom(notification.name()).value_or("");
  Logger::logDebug("Notification Name= %s User= %s", name.c_str(), saved->c_str());
  if (callback() == nullptr) {
    return;
  }
  uint32_t type = 0;
  if (CFEqual(notification.name(), NSWorkspaceWillSleepNotification)) {
    type = UE_SLEEP;
  } else if (CFEqual(notification.name(), NSWorkspaceDidWakeNotification)) {
    type = UE_WAKE;
  } else {
    return;
  }
  const std::optional<Account> account = accounts::named(*saved);
  report(type, account ? account->uid : 0, 0, 0, 0, *saved);
  Logger::logDebug(type == UE_SLEEP ? "UE_SLEEP User=%s" : "UE_WAKE User=%s", saved->c_str());
}

void UserEvents::handleRecord(u_char* record, int length) {
  if (std::optional<AuthEvent> event = readAuthRecord(record, length)) {
    handleAuthEvent(*event);
  }
}

void UserEvents::handleAuthEvent(const AuthEvent& event) {
  if (callback() == nullptr || event.type != AUE_auth_user) {
    return;
  }
  const std::optional<std::string> saved = savedUserName();
  const std::optional<Account> console = saved ? accounts::named(*saved) : std::nullopt;
  if (console) {
    if (event.ruid == console->uid) {
      report(UE_LOCK, event.ruid, event.sid, 0, 0, console->name);
      Logger::logDebug("UE_LOCK User=%s", saved->c_str());
    } else if (event.ruid == 0 && event.result == 0u) {
      report(UE_UNLOCK, console->uid, event.sid, 0, 0, console->name);
      Logger::logDebug("UE_UNLOCK User=%s", saved->c_str());
    }
  }
  if (event.ruid != 0 || !event.result || *event.result == 0) {
    return;
  }
  uint32_t uid = event.uid;
  std::string user;
  uint8_t userKnown = 0;
  if (saved) {
    userKnown = 1;
    if (console) {
      uid = console->uid;
      user = console->name;
    } else {
      user = *saved;
    }
  } else {
    user = getUserFromLogonText(event.text.value_or(""));
  }
  uint8_t loginWindow = 0;
  if (std::optional<Process> process = Process::fromPid(event.pid)) {
    loginWindow = process->path && strcasecmp(process->path->c_str(), kLoginWindowPath) == 0;
  }
  report(UE_LOGON_FAILED, uid, event.sid, loginWindow, userKnown, user);
  Logger::logDebug("UE_LOGON_FAILED User=%s", Printable(saved));
}

std::string UserEvents::getUserFromLogonText(std::string_view text) {
  const std::optional<std::string_view> found = nameInLogonText(text);
  if (!found) {
    Logger::logDebug("Failed to get user name from the authentication text.");
    return "Unknown";
  }
  const std::string name(*found);
  // What was typed as a name may be anything, a password too: only a local account's name is
  // reported.
  const std::vector<std::string> users = CommonUtils::listUsers();
  if (std::find(users.begin(), users.end(), name) == users.end()) {
    return "Unknown";
  }
  return name;
}

void UserEvents::report(uint32_t eventType, uint32_t uid, uint32_t sid, uint8_t loginWindow,
                        uint8_t userKnown, const std::string& user) {
  const user_events_callback_t report = callback();
  if (report == nullptr) {
    return;
  }
  user_event_t record{};
  record.eventType = eventType;
  record.uid = uid;
  record.sid = sid;
  record.loginWindow = loginWindow;
  record.userKnown = userKnown;
  record.user = makeCString(user);
  report(&record);
  free(record.user);
}

}  // namespace Pelmora
