#include "Skimbel/displayEventsNotifier.h"

#include <CoreFoundation/CFNotificationCenter.h>
#include <unistd.h>

#include "Common/cfUtils.h"

namespace skimbel {

using Pelmora::CFRef;

DisplayEventsNotifier::DisplayEventsNotifier(std::optional<uid_t> agentUser)
    : m_notifNameMap{{"com.apple.screensaver.didstart", "com.vasqd.Skimbel.screensaver.didstart"},
                     {"com.apple.screensaver.didstop", "com.vasqd.Skimbel.screensaver.didstop"}},
      m_agentUser(agentUser.value_or(::geteuid())) {}

void DisplayEventsNotifier::start() {
  CFNotificationCenterRef center = CFNotificationCenterGetDistributedCenter();
  for (const auto& [observed, relayed] : m_notifNameMap) {
    CFRef<CFStringRef> name = Pelmora::makeCFString(observed);
    CFNotificationCenterAddObserver(center, this, &DisplayEventsNotifier::callback, name.get(),
                                    nullptr, CFNotificationSuspensionBehaviorDeliverImmediately);
  }
}

void DisplayEventsNotifier::callback(CFNotificationCenterRef center, void* observer,
                                     CFNotificationName name, const void* object,
                                     CFDictionaryRef userInfo) {
  static_cast<DisplayEventsNotifier*>(observer)->onEvent(Notification{name, object, userInfo},
                                                         Pelmora::notificationPoster(center));
}

void DisplayEventsNotifier::onEvent(const Notification& notification,
                                    const std::optional<Pelmora::NotificationPoster>& poster) {
  const std::optional<std::string> name = Pelmora::stringFrom(notification.name);
  if (!name) {
    return;
  }
  const auto relayed = m_notifNameMap.find(*name);
  if (relayed == m_notifNameMap.end()) {
    return;
  }
  if (!poster) {
    m_limiter.log("Refused " + *name + ": its poster is unknown");
    return;
  }
  if (poster->uid != m_agentUser && poster->uid != 0) {
    m_limiter.log("Refused " + *name + " from uid " + std::to_string(poster->uid) + " (pid " +
                  std::to_string(poster->pid) + ")");
    return;
  }
  if (notification.userInfo != nullptr) {
    const std::optional<std::string> bytes = Pelmora::binaryPropertyList(notification.userInfo);
    if (!bytes || bytes->size() > kMaxUserInfoBytes) {
      m_limiter.log("Refused " + *name + " from uid " + std::to_string(poster->uid) +
                    ": its userInfo is not a property list of at most " +
                    std::to_string(kMaxUserInfoBytes) + " bytes");
      return;
    }
  }
  CFStringRef object = nullptr;
  if (notification.object != nullptr && CFGetTypeID(notification.object) == CFStringGetTypeID()) {
    object = static_cast<CFStringRef>(notification.object);
  }
  CFRef<CFStringRef> relayedName = Pelmora::makeCFString(relayed->second);
  CFNotificationCenterPostNotificationWithOptions(
      CFNotificationCenterGetDistributedCenter(), relayedName.get(), object,
      notification.userInfo, kCFNotificationDeliverImmediately | kCFNotificationPostToAllSessions);
}

}  // namespace skimbel
