// Detection of unresponsive applications at a fixed period, and the notification that
// announces every finished episode.
//
// The notification, on the distributed center, to all sessions:
//   name      "AppUnresponsiveNotification"
//   object    "com.vasqd.Skimbel"
//   userInfo  {"events": [entry, ...]}, one entry per episode that ended at the tick, each a
//             dictionary of seven texts (UnresponsiveInfo::toDict): "pid", "application",
//             "appPath", "version", "user", "publisher" and "duration" (milliseconds). The list
//             is never empty; its order means nothing. The daemon's native module reads it
//             (AppEvents/appUnresponsiveEvents.h); Skimbel/testdata holds one such
//             notification, which the tests of both sides read.
//
// Contract:
//  1. Every tick runs on the serial queue "appUnresponsiveEventsQueue", as does all work on the
//     episodes: the ticks never overlap, and startDetecting and stopDetecting, called on any
//     thread, do their work there, in the order called, behind a tick already running.
//  2. startDetecting(interval) ticks first `interval` seconds after the call, then every
//     `interval` seconds (the uptime clock). The caller gives a valid period
//     (Skimbel::validPeriod); a second start while detecting does nothing.
//  3. stopDetecting cancels the timer (no tick starts after its work has run) and forgets every
//     episode under way without announcing it. Detection does not start again afterwards.
//  4. A tick at which no episode ended posts nothing. The tick holds the notifier weakly.
//  5. detectOnce runs one tick on the queue and waits for it: what the timer does, for tests
//     and benchmarks.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/cfUtils.h"
#include "Common/repeatingTimer.h"
#include "Skimbel/appUnresponsiveProvider.h"

namespace skimbel {

class AppUnresponsiveEventsNotifier
    : public std::enable_shared_from_this<AppUnresponsiveEventsNotifier> {
 public:
  static constexpr const char* notificationName = "AppUnresponsiveNotification";
  static constexpr const char* notificationObject = "com.vasqd.Skimbel";
  static constexpr const char* eventsKey = "events";

  static std::shared_ptr<AppUnresponsiveEventsNotifier> create(
      AppUnresponsiveProvider::Clock clock = {});
  ~AppUnresponsiveEventsNotifier();
  AppUnresponsiveEventsNotifier(const AppUnresponsiveEventsNotifier&) = delete;
  AppUnresponsiveEventsNotifier& operator=(const AppUnresponsiveEventsNotifier&) = delete;

  void startDetecting(int64_t interval);
  void stopDetecting();
  void detectOnce();

  // The notification's userInfo for these entries.
  static Pelmora::CFRef<CFDictionaryRef> userInfo(const std::vector<UnresponsiveInfo>& infos);

 private:
  explicit AppUnresponsiveEventsNotifier(AppUnresponsiveProvider::Clock clock);

  // On the exec queue.
  void tick();
  void postNotifications(const std::vector<UnresponsiveInfo>& unresponsiveInfos);

  dispatch_queue_t m_execQueue;
  // Exec queue only.
  AppUnresponsiveProvider m_provider;
  Pelmora::RepeatingTimer m_timer;
  bool m_stopped = false;
};

}  // namespace skimbel
