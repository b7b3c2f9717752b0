/*
 * Computes when an adapter's gathered changes fall due: the start of the waiting period plus a
 * delay chosen by the merged flags. Construction and AddFlags both store the due time, so a later
 * setDelays reaches an existing report only at its next AddFlags.
 */
#include "NetworkEvents/netEventNotification.h"

#include <utility>

namespace Pelmora {

std::atomic<double> NetEventNotification::s_connectDelay{30.0};
std::atomic<double> NetEventNotification::s_statsDelay{5.0};

std::optional<NetNotifTypeFlag> netNotifTypeFlagFrom(int64_t number) {
  // Combined flags such as 3 are refused, since they name no single kind.
  switch (number) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
      return static_cast<NetNotifTypeFlag>(number);
    default:
      return std::nullopt;
  }
}

NotifClock::duration notifDuration(double seconds) {
  return std::chrono::duration_cast<NotifClock::duration>(std::chrono::duration<double>(seconds));
}

NetEventNotification::NetEventNotification(std::string name, int64_t kinds, NotifTime now)
    : bsdName(std::move(name)), flags(kinds), delayStart(now) {
  due = delayStart + notifDuration(Delay());
}

double NetEventNotification::Delay() const {
  constexpr int64_t kChanges = static_cast<int64_t>(NetNotifTypeFlag::DeviceAdded) |
                               static_cast<int64_t>(NetNotifTypeFlag::DeviceRemoved) |
                               static_cast<int64_t>(NetNotifTypeFlag::ConnectionChange) |
                               static_cast<int64_t>(NetNotifTypeFlag::Refresh) |
                               static_cast<int64_t>(NetNotifTypeFlag::PropertyChange);
  return (flags & kChanges) != 0 ? connectDelay() : statsDelay();
}

// With delays of 30 and 5, a StatsGather report started at 0 is due at 5. Refresh added at 3 makes
// that 30; ConnectionChange added at 3 makes it 33.
void NetEventNotification::AddFlags(int64_t added, NotifTime now) {
  bool restarts = false;
  for (NetNotifTypeFlag kind :
       {NetNotifTypeFlag::DeviceAdded, NetNotifTypeFlag::DeviceRemoved,
        NetNotifTypeFlag::ConnectionChange, NetNotifTypeFlag::PropertyChange}) {
    restarts = restarts || (carries(added, kind) && !carries(flags, kind));
  }
  if (restarts) {
    delayStart = now;
  }
  // Merged only after the loop, which needs the old flags to tell new kinds.
  flags |= added;
  due = delayStart + notifDuration(Delay());
}

void NetEventNotification::setDelays(double connect, double stats) {
  s_connectDelay.store(connect);
  s_statsDelay.store(stats);
}

}  // namespace Pelmora
