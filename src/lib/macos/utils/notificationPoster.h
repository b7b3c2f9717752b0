// Who posted the distributed notification being delivered.
//
// The notification center of this build hands an observer the poster's ids as the kernel gave
// them (notificationPosterLinux.cpp). The platform gives an observer of distributed
// notifications no such facts (notificationPoster.cpp): there the answer is none, and callers
// that must know the poster refuse the notification.
//
// Contract: only inside a callback of `center`, on the thread running it; none elsewhere.
// Stateless; nothing is logged.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

#include <optional>

namespace telemetry::macos {

struct NotificationPoster {
  uid_t uid = 0;
  pid_t pid = 0;
};

std::optional<NotificationPoster> GetNotificationPoster(CFNotificationCenterRef center);

}  // namespace telemetry::macos
