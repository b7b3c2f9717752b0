// The source of application installation, update and removal records: at once after the start
// and then every `interval` seconds it asks its AppChangeEventGenerator for the changes since
// the previous scan and hands each to the host's callback as one app_change_event_t.
//
// Contract:
//  1. startListening and stopListening return at once; their work, every scan and every
//     callback run on the source's serial queue "appChangeEventsQueue", one at a time.
//  2. An interval of zero or less is refused: startListening logs an error and starts nothing.
//  3. A record holds only fixed arrays, zeroed and then filled with copyCString (texts longer
//     than an array are cut at its size less one byte): the method, the bundle's path, its
//     folder name (the path's last component), "bundle_version", "bundle_short_version" and
//     "copyright"; a property the application lacks gives an empty array. For an uninstall the
//     properties are the ones the application had.
//  4. A scan that has begun delivers all its records, even when stopListening comes meanwhile;
//     after the stop's work has run no scan starts. A source is started at most once.
//  5. Scans hold the source only weakly: a source released between scans scans no more.
#pragma once

#include <dispatch/dispatch.h>

#include <memory>

#include "AppEvents/appChangeEventGenerator.h"
#include "Common/Pelmora.h"
#include "Common/repeatingTimer.h"

namespace Pelmora {

class AppChangeEvents : public std::enable_shared_from_this<AppChangeEvents> {
 public:
  AppChangeEvents(AppChangeEventGenerator eventGenerator, double intervalSeconds);
  ~AppChangeEvents();
  AppChangeEvents(const AppChangeEvents&) = delete;
  AppChangeEvents& operator=(const AppChangeEvents&) = delete;

  void startListening(app_change_events_callback_t callback);
  void stopListening();

  // The record of one change (rule 3).
  static void fill(const AppChange& change, app_change_event_t* record);

 private:
  void scan();

  // On execQueue only.
  app_change_events_callback_t m_appChangeEventHandler = nullptr;
  RepeatingTimer m_timer;
  AppChangeEventGenerator m_eventGenerator;

  const double m_interval;
  dispatch_queue_t m_execQueue;
};

}  // namespace Pelmora
