// The source of kernel panic records: every `interval` seconds it lists the panic reports in the
// system's diagnostic-report folders, has each report it has not handled yet parsed by its
// PanicReportParser and hands every panic to the host's callback as one system_crash_event_t.
//
// Contract:
//  1. startListening and stopListening return at once (ReportSource); their work, every scan,
//     the parser and every callback run on the serial queue "systemCrashEventsQueue", one at a
//     time. The first scan runs one interval after the start. An interval of zero or less is
//     refused with an error line.
//  3. The report folders are "/Library/Logs/DiagnosticReports", its "Retired" and
//     "ProxiedDevice-Bridge" folders (through quelt::FixedPath); report files end with "panic"
//     or "ips". Which reports were handled is kept in "panic.plist" in the cache folder
//     (SeenReports, with reports moved into Retired recognised): a report is delivered once,
//     also across runs, and one that is still being written, or was left undelivered by a
//     stop, is read again at a later scan.
//  4. The record: crashPath, version (the JSON form's version, else the panic text's), process,
//     stackTrace (panic reason, a line feed, the backtrace) and timestamp; no text is NULL. The
//     record and its texts live only during the callback.
//  5. After stopListening's work has run no scan starts and no callback is made.
#pragma once

#include <string>
#include <vector>

#include "Common/Pelmora.h"
#include "Common/reportSource.h"
#include "Common/seenReports.h"
#include "DeviceEvents/panicReportParser.h"

namespace Pelmora {

class SystemCrashEvents : public ReportSource<system_crash_event_t> {
 public:
  SystemCrashEvents(std::string cacheFolder, PanicReportParser parser, double intervalSeconds);

  // The report folders, in scan order.
  static std::vector<GuardedFolder> panicDirs();
  // The record of one panic; the caller frees its four texts.
  static void fill(const PanicInfo& panic, system_crash_event_t* record);

 private:
  void scan() override;

  // In scans only.
  PanicReportParser m_parser;
  SeenReports m_seen;
};

}  // namespace Pelmora
