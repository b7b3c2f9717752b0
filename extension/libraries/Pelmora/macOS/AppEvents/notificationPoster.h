// Who posted the distributed notification being delivered.
//
// The stand-in of the notification center on Linux hands an observer the poster's ids as the
// kernel gave them (notificationPosterLinux.cpp). The platform gives an observer of distributed
// notifications no such facts (notificationPoster.cpp): there the answer is none, and callers
// that must know the poster refuse the notification.
//
// Contract: only inside a callback of `center`, on the thread running it; none elsewhere.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

#include <optional>

namespace Pelmora {

struct NotificationPoster {
  uid_t uid = 0;
  pid_t pid = 0;
};

std::optional<NotificationPoster> notificationPoster(CFNotificationCenterRef center);

}  // namespace Pelmora
