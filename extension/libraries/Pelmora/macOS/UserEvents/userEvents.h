// The user source: log-on and log-off of the console user (from the dynamic store), screen lock,
// unlock and failed log-on (from the user-authentication records of the audit pipe), sleep and
// wake (from the workspace notifications), each handed to one C callback as a user_event_t. It is
// also the module's watcher of the console user: every change goes to the switch-user callback
// first, which tells the process and application-unresponsive sources.
//
// Contract:
//  1. No queue of its own: console-user changes are reported on a worker of the global queue
//     that runs the dynamic store's run loop, authentication records on the audit reader's
//     worker, sleep and wake on the thread that posts them. The callback must be safe for calls
//     from all three at once; the switch-user callback runs on the run-loop worker.
//  2. startListening stores the callback, starts reading the audit pipe (classes login/logout
//     and authentication, of events that succeed and fail) and then the console-user watch
//     (which saves the console user of the moment and tells the switch-user callback, without a
//     report), and answers whether it started. Without the pipe (logged) it starts nothing and
//     answers false.
//  3. stopListening ends the watch and the reader and clears the callback: when it returns, both
//     workers have ended (unless it is called on one of them, which then ends after its call)
//     and nothing more is reported.
//  4. A user authentication whose real uid is the console user's is a lock; one by root that
//     succeeds is an unlock; one by root that fails is a failed log-on. A failed log-on without a
//     console user names the account that the record's text gives only when that is a local
//     account, else "Unknown": the text may hold anything that was typed as a name, and is never
//     logged.
//  5. A record and its text live only during the callback.
#pragma once

#include <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Audit/auditReader.h"
#include "Common/Pelmora.h"
#include "Common/workspaceObservers.h"

namespace Pelmora {

// One user-authentication record.
struct AuthEvent {
  uint16_t type = 0;
  int32_t pid = -1;
  uint32_t uid = 0xFFFFFFFF;   // effective
  uint32_t ruid = 0xFFFFFFFF;  // real
  uint32_t sid = 0xFFFFFFFF;
  std::optional<std::string> text;
  std::optional<uint32_t> result;  // of the return token; none without one
};

// The longest text of an authentication record that is kept; a longer one is dropped.
inline constexpr size_t kMaxAuthTextLength = 4096;

// The authentication record, or none: another audit event, no trailer, a broken token. A text
// longer than kMaxAuthTextLength is left out.
std::optional<AuthEvent> readAuthRecord(u_char* record, int length);

// What an authentication text gives as the name: after the first "Users" (in any case) that a
// blank and a quote follow, the longest run of at least one character within that line that
// ends before a quote and a blank; none when no "Users" has one. Linear in the text's length
// for each "Users" it holds; no recursion.
std::optional<std::string_view> nameInLogonText(std::string_view text);

class UserEvents : public std::enable_shared_from_this<UserEvents> {
 public:
  using SwitchUserCallback = void (*)(const char* userName);

  // Login/logout (0x1000) and authentication (0x2000), of events that succeed and that fail: a
  // failed log-on is an authentication that failed.
  static constexpr au_mask_t kAuditClasses{0x3000, 0x3000};
  static constexpr const char* kLoginWindowPath =
      "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow";

  UserEvents() = default;
  ~UserEvents();
  UserEvents(const UserEvents&) = delete;
  UserEvents& operator=(const UserEvents&) = delete;

  void setSwitchUserCallback(SwitchUserCallback callback);
  bool startListening(user_events_callback_t callback);
  void stopListening();
  void onUserSwitched(const std::optional<std::string>& userName);

  static bool shouldProcessRecord(uint16_t type);
  // The name of an authentication text (nameInLogonText) when it is a local account's, else
  // "Unknown".
  static std::string getUserFromLogonText(std::string_view text);

  void handleRecord(u_char* record, int length);
  void handleAuthEvent(const AuthEvent& event);

 private:
  static void currentUserChangedCallback(SCDynamicStoreRef store, CFArrayRef changedKeys,
                                         void* info);
  void setupEventSource();
  void stopEventSource();
  void currentUserChanged(SCDynamicStoreRef store);
  void addObservers();
  void notificationRecevied(const NSNotification& notification);
  void report(uint32_t eventType, uint32_t uid, uint32_t sid, uint8_t loginWindow,
              uint8_t userKnown, const std::string& user);
  user_events_callback_t callback();
  std::optional<std::string> savedUserName();
  void setSavedUserName(std::optional<std::string> name);

  std::mutex m_callbackLock;
  user_events_callback_t m_callback = nullptr;
  std::atomic<SwitchUserCallback> m_switchUser{nullptr};
  std::mutex m_savedLock;
  std::optional<std::string> m_savedUserName;
  std::atomic<bool> m_stop{false};

  std::mutex m_eventSourceLock;
  CFRunLoopSourceRef m_runLoopSource = nullptr;  // held
  CFRunLoopRef m_runLoop = nullptr;              // held
  bool m_watching = false;                       // the run-loop worker runs
  std::thread::id m_watcher;
  std::condition_variable m_watchEnded;

  WorkspaceObservers m_observers{"UsersEvents::addObservers", "UsersEvents::removeObservers",
                                 {NSWorkspaceWillSleepNotification, NSWorkspaceDidWakeNotification}};
  AuditReaderSlot m_reader;
};

}  // namespace Pelmora
