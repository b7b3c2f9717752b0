// Failed log-on attempts at the Mac itself: a wrong password or a rejected Touch ID at the
// login window or the lock screen, read from the Endpoint Security client's authentication
// and lock messages and published as LogonFailure records.
//
// Contract:
//  1. Start connects to the client's authentication and user-action signals (InvalidState when
//     already started); Stop disconnects them, waiting for a running callback, and always
//     succeeds. Both may repeat.
//  2. Attempts count only while the console session is locked (the last user-action message
//     was a Lock) or nobody is logged on at the console; inside an unlocked session (an
//     administrator prompt, say) they are ignored. The locked flag keeps its value across a
//     stop and a start.
//  3. An Open Directory failure counts when the login window or the authorization host
//     instigated it for a record of type "Users" (any letter case); a Touch ID failure when
//     coreauthd instigated it in verification mode with a user id. Token and auto-unlock
//     authentications, successes and anything that cannot be attributed are dropped with a
//     log line that never holds the typed name.
//  4. The name published for an Open Directory failure is the typed record name only when it
//     is the name of an account of this machine (UserUtils::GetUserID); anything else (a
//     mistyped name, or a password typed into the name field) is published as "Unknown".
//  5. Records are published synchronously on the client's delivery queue, with the timestamp
//     0; subscribers must not block it.
//  6. Start, Stop, SubscribeLoginFailEvent and SetUserUtils run on the owner's thread;
//     SetUserUtils belongs before Start. The callbacks run on the client's queue.
#pragma once

#include <EndpointSecurity/EndpointSecurity.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/platformString.h"
#include "base/signal.h"
#include "log/logger.h"
#include "log/groupMember.h"
#include "log/loggerGroup.h"
#include "macos/esMonitor/esMonitor.h"
#include "macos/utils/userUtils.h"
#include "sessionMonitor/sessionTypes.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::macos {

class AuthMonitor {
 public:
  using LoginFailHandler = std::function<void(const _sessionEventData&)>;

  static constexpr const char* kLoggerName = "telemetry::macos::authMonitor";
  static constexpr const char* s_loginWindowPath =
      "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow";
  static constexpr const char* s_authHostPath =
      "/System/Library/Frameworks/Security.framework/Versions/A/MachServices/"
      "authorizationhost.bundle/Contents/MacOS/authorizationhost";
  static constexpr const char* s_coreauthPath =
      "/System/Library/Frameworks/LocalAuthentication.framework/Support/coreauthd";
  // Published for a failed Open Directory log-on whose typed name is no account here.
  static constexpr const char* kUnknownUser = "Unknown";

  AuthMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
              std::shared_ptr<ESMonitor> esMonitor);
  virtual ~AuthMonitor();
  AuthMonitor(const AuthMonitor&) = delete;
  AuthMonitor& operator=(const AuthMonitor&) = delete;

  virtual TlmStatus Start();
  virtual TlmStatus Stop();
  virtual quelt::SignalConnection SubscribeLoginFailEvent(LoginFailHandler handler);

  void SetUserUtils(std::shared_ptr<UserUtils> userUtils);

  void AuthEventCallback(const es_message_t* message) const;
  void UAEventCallback(const _sessionEventData& data);
  bool ShouldHandleLoginFailEvent() const;
  std::optional<quelt::PlatformString> GetLoginUserForOdAuth(
      const es_event_authentication_od_t* record) const;
  std::optional<quelt::PlatformString> GetLoginUserForTouchIdAuth(
      const es_event_authentication_touchid_t* record) const;
  void PublishLoginFailEvent(const quelt::PlatformString& user) const;

 private:
  std::shared_ptr<UserUtils> Users() const;

  quelt::log::GroupMember m_log;
  const std::shared_ptr<ESMonitor> m_esMonitor;
  quelt::Signal<const _sessionEventData&> m_loginFailSignal;
  mutable std::mutex m_userUtilsMutex;
  std::shared_ptr<UserUtils> m_userUtils;  // guarded by m_userUtilsMutex
  quelt::SignalConnection m_authConnection;
  quelt::SignalConnection m_userActionConnection;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_locked{false};
};

}  // namespace telemetry::macos
