#include "AppEvents/notificationPoster.h"

namespace Pelmora {

std::optional<NotificationPoster> notificationPoster(CFNotificationCenterRef) {
  return std::nullopt;
}

}  // namespace Pelmora
