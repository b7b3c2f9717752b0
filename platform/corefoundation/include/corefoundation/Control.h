// Control interface of the CoreFoundation stand-in, for tests and whole-program scenarios only;
// never part of the platform API.
//
// Thread safety: any thread.
#pragma once

#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFString.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform::corefoundation::control {

// The process a notification posted here claims to come from.
struct NotificationPoster {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// Delivers a distributed notification to this process's own registrations only, as if
// `poster` had posted it: the same bounds as a post (false, after a line on stderr, when it
// breaks one), the same copy of the userInfo and the same delivery on the main queue, in order
// with the notifications received from other processes.
bool PostDistributedNotification(CFStringRef name, CFStringRef object, CFDictionaryRef userInfo,
                                 const NotificationPoster& poster);

// A post to every observing process, like CFNotificationCenterPostNotification, that also tells
// what became of it: the number of observing processes that took it, and in *refused (when
// given) whether it broke a bound and was not sent at all.
size_t PostDistributedNotificationToAll(CFStringRef name, CFStringRef object,
                                        CFDictionaryRef userInfo, bool* refused);

// The folder of the observers' sockets as this process uses it now (TLM_ROOT applied).
std::string DistributedNotificationFolder();

// Whether this process has its socket in that folder now (from its first registration to the
// removal of its last, unless the folder could not be used).
bool ReceivesDistributedNotifications();

}  // namespace platform::corefoundation::control
