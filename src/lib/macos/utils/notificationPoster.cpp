#include "macos/utils/notificationPoster.h"

namespace telemetry::macos {

std::optional<NotificationPoster> GetNotificationPoster(CFNotificationCenterRef) {
  return std::nullopt;
}

}  // namespace telemetry::macos
