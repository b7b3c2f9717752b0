// The screen-saver relay: the screen saver's start and stop notifications of the user's login,
// posted again at once under names of this agent's own, to all sessions, for the daemon's
// workspace monitor.
//
//   "com.apple.screensaver.didstart"  ->  "com.vasqd.Skimbel.screensaver.didstart"
//   "com.apple.screensaver.didstop"   ->  "com.vasqd.Skimbel.screensaver.didstop"
//
// Contract:
//  1. start registers the observers (any sender, any object); the owner ends them with
//     CFNotificationCenterRemoveEveryObserver on this object. Callbacks run on the main thread.
//  2. A notification is relayed only when its poster runs as the agent's user (given at
//     creation, this process's effective user by default) or as root; the relayed one carries
//     the object when it is text (none otherwise) and the userInfo unchanged (none when it had
//     none). A poster that is someone else or unknown, or a userInfo larger than
//     kMaxUserInfoBytes in the binary property-list format, is dropped with one rate-limited
//     debug line; nothing else is logged.
//  3. Every accepted notification is relayed once, in the order of arrival.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "AppEvents/notificationPoster.h"
#include "Common/lineLimiter.h"

namespace skimbel {

class DisplayEventsNotifier {
 public:
  static constexpr size_t kMaxUserInfoBytes = 16 * 1024;

  // One notification as the center delivered it: a name, an object of any type or none, and a
  // userInfo or none.
  struct Notification {
    CFStringRef name = nullptr;
    CFTypeRef object = nullptr;
    CFDictionaryRef userInfo = nullptr;
  };

  explicit DisplayEventsNotifier(std::optional<uid_t> agentUser = std::nullopt);
  DisplayEventsNotifier(const DisplayEventsNotifier&) = delete;
  DisplayEventsNotifier& operator=(const DisplayEventsNotifier&) = delete;

  void start();
  // The observer callback's work, with the notification's poster (none when unknown).
  void onEvent(const Notification& notification,
               const std::optional<Pelmora::NotificationPoster>& poster);

  const std::map<std::string, std::string>& notifNameMap() const { return m_notifNameMap; }

 private:
  static void callback(CFNotificationCenterRef center, void* observer, CFNotificationName name,
                       const void* object, CFDictionaryRef userInfo);

  const std::map<std::string, std::string> m_notifNameMap;
  const uid_t m_agentUser;
  Pelmora::LineLimiter m_limiter{Pelmora::LogLevel::debug};
};

}  // namespace skimbel
