#include <CoreFoundation/CFNotificationCenter.h>

#include "AppEvents/notificationPoster.h"

namespace Pelmora {

std::optional<NotificationPoster> notificationPoster(CFNotificationCenterRef center) {
  CFNotificationPosterCredentials credentials{};
  if (!CFNotificationCenterGetPosterCredentials(center, &credentials)) {
    return std::nullopt;
  }
  return NotificationPoster{static_cast<uid_t>(credentials.uid),
                            static_cast<pid_t>(credentials.pid)};
}

}  // namespace Pelmora
