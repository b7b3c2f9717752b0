// The source of application installation, update and removal records: at once after the start
// and then every `interval` seconds it asks its AppChangeEventGenerator for the changes since
// the previous scan and hands each to the host's callback as one app_change_event_t.
//
// Contract:
//  1. startListening and stopListening return at once (ReportSource); their work, every scan
//     and every callback run on the source's serial queue "appChangeEventsQueue", one at a time.
//  2. An interval of zero or less is refused: startListening logs an error and starts nothing.
//  3. A record holds only fixed arrays, zeroed and then filled with copyCString (texts longer
//     than an array are cut at its size less one byte): the method, the bundle's path, its
//     folder name (the path's last component), "bundle_version", "bundle_short_version" and
//     "copyright"; a property the application lacks gives an empty array. For an uninstall the
//     properties are the ones the application had. A path that is not UTF-8 (file names are
//     bytes) is given with U+FFFD for each ill-formed sequence, in the path and the name.
//  4. A scan that has begun delivers all its records, even when stopListening comes meanwhile;
//     after the stop's work has run no scan starts. A source is started at most once.
//  5. Scans hold the source only weakly: a source released between scans scans no more.
#pragma once

#include "AppEvents/appChangeEventGenerator.h"
#include "Common/Pelmora.h"
#include "Common/reportSource.h"

namespace Pelmora {

class AppChangeEvents : public ReportSource<app_change_event_t> {
 public:
  AppChangeEvents(AppChangeEventGenerator eventGenerator, double intervalSeconds);

  // The record of one change (rule 3).
  static void fill(const AppChange& change, app_change_event_t* record);

 private:
  void scan() override;

  // Used by scans only.
  AppChangeEventGenerator m_eventGenerator;
};

}  // namespace Pelmora
