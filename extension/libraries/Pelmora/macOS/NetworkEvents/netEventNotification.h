// The vocabulary of the network tracker's waiting: the kinds of a network change and the report
// that gathers an adapter's changes until it falls due.
//
// Contract:
//  1. A report's flags are the OR of the raw values of its kinds. Its waiting period is
//     connectDelay while it carries any kind but StatsGather, statsDelay otherwise; it falls due
//     that long after its period started.
//  2. AddFlags merges kinds into the report: a DeviceAdded, DeviceRemoved, ConnectionChange or
//     PropertyChange that the report does not carry yet restarts its period at `now`; Refresh,
//     StatsGather and kinds it already has never do. The due time follows the merged flags.
//  3. Times are points of the steady clock, so a change of the wall clock neither delays nor
//     hurries a report; callers pass the current time in.
//  4. The two delays are one pair for the process, set by the tracker that is built (at most one
//     runs at a time); they are read and written atomically. The caller makes sure they are
//     positive, finite numbers of seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Pelmora {

enum class NetNotifTypeFlag : int64_t {
  None = 0,
  DeviceAdded = 1,
  DeviceRemoved = 2,
  ConnectionChange = 4,
  PropertyChange = 8,
  Refresh = 16,
  StatsGather = 32,
};

// The kind of exactly one of the seven raw values; none for any other number.
std::optional<NetNotifTypeFlag> netNotifTypeFlagFrom(int64_t number);

inline int64_t bits(NetNotifTypeFlag flag) {
  return static_cast<int64_t>(flag);
}
inline bool carries(int64_t flags, NetNotifTypeFlag flag) {
  return (flags & bits(flag)) != 0;
}

using NotifClock = std::chrono::steady_clock;
using NotifTime = NotifClock::time_point;

// A duration of the steady clock from seconds.
NotifClock::duration notifDuration(double seconds);

class NetEventNotification {
 public:
  NetEventNotification(std::string bsdName, int64_t flags, NotifTime now);

  // The waiting period, in seconds, of the current flags.
  double Delay() const;
  void AddFlags(int64_t flags, NotifTime now);

  static void setDelays(double connectDelay, double statsDelay);
  static double connectDelay() { return s_connectDelay.load(); }
  static double statsDelay() { return s_statsDelay.load(); }

  std::string bsdName;
  int64_t flags = 0;
  NotifTime delayStart;
  NotifTime due;

 private:
  static std::atomic<double> s_connectDelay;
  static std::atomic<double> s_statsDelay;
};

}  // namespace Pelmora
