// The source of operating-system update records: every `interval` seconds it asks its
// SystemUpdateEventGenerator for the installs not reported before and hands each to the host's
// callback as one system_update_event_t.
//
// Contract:
//  1. startListening and stopListening return at once; their work, every scan and every
//     callback run on the source's serial queue "SystemUpdateEventsQueue", one at a time. The
//     first scan runs one interval after the start, then one every interval.
//  2. An interval of zero or less (or not a number) is refused: startListening logs an error
//     and starts nothing, since such a timer would scan without pause.
//  3. A scan delivers the new installs one record at a time (type 0, never a null text), then
//     stores them as reported: an install whose record was not delivered (the process ended
//     first) comes again at the next scan, in this run or the next.
//  4. The record and its texts live only during the callback. After stopListening's work has
//     run no scan starts and no callback is made; a source is started at most once.
//  5. Scans hold the source only weakly: a source released between scans scans no more.
#pragma once

#include <dispatch/dispatch.h>

#include <memory>
#include <string>

#include "Common/Pelmora.h"
#include "Common/repeatingTimer.h"
#include "systemUpdateEventGenerator.h"

namespace Pelmora {

class SystemUpdateEvents : public std::enable_shared_from_this<SystemUpdateEvents> {
 public:
  SystemUpdateEvents(std::string cacheFolder, double intervalSeconds);
  ~SystemUpdateEvents();
  SystemUpdateEvents(const SystemUpdateEvents&) = delete;
  SystemUpdateEvents& operator=(const SystemUpdateEvents&) = delete;

  void startListening(system_update_events_callback_t callback);
  void stopListening();

 private:
  void scan();

  // On execQueue only.
  system_update_events_callback_t m_callback = nullptr;
  RepeatingTimer m_timer;
  SystemUpdateEventGenerator m_generator;

  const double m_interval;
  dispatch_queue_t m_execQueue;
};

}  // namespace Pelmora
