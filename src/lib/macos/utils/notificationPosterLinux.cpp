#include <CoreFoundation/CFNotificationCenter.h>

#include "macos/utils/notificationPoster.h"

namespace telemetry::macos {

std::optional<NotificationPoster> GetNotificationPoster(CFNotificationCenterRef center) {
  CFNotificationPosterCredentials credentials{};
  if (!CFNotificationCenterGetPosterCredentials(center, &credentials)) {
    return std::nullopt;
  }
  return NotificationPoster{static_cast<uid_t>(credentials.uid),
                            static_cast<pid_t>(credentials.pid)};
}

}  // namespace telemetry::macos
