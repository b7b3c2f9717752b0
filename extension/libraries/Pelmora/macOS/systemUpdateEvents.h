// The source of operating-system update records: every `interval` seconds it asks its
// SystemUpdateEventGenerator for the installs not reported before and hands each to the host's
// callback as one system_update_event_t.
//
// Contract:
//  1. startListening and stopListening return at once (ReportSource); their work, every scan
//     and every callback run on the source's serial queue "SystemUpdateEventsQueue", one at a
//     time. The first scan runs one interval after the start, then one every interval.
//  2. An interval of zero or less (or not a number) is refused: startListening logs an error
//     and starts nothing, since such a timer would scan without pause.
//  3. A scan delivers the new installs one record at a time (type 0, never a null text), then
//     stores them as reported: an install whose record was not delivered (the process ended
//     first) comes again at the next scan, in this run or the next.
//  4. The record and its texts live only during the callback. After stopListening's work has
//     run no scan starts and no callback is made; a source is started at most once.
//  5. Scans hold the source only weakly: a source released between scans scans no more.
#pragma once

#include <string>

#include "Common/Pelmora.h"
#include "Common/reportSource.h"
#include "systemUpdateEventGenerator.h"

namespace Pelmora {

class SystemUpdateEvents : public ReportSource<system_update_event_t> {
 public:
  SystemUpdateEvents(std::string cacheFolder, double intervalSeconds);

 private:
  void scan() override;

  // Used by scans only.
  SystemUpdateEventGenerator m_generator;
};

}  // namespace Pelmora
