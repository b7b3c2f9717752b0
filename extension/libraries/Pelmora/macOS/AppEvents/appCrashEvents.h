// The source of application crash records: every `interval` seconds it lists the crash reports
// in the diagnostic-report folders of the machine and of every user, has each report it has not
// handled yet parsed by its CrashReportParser and hands every crash to the host's callback as
// one app_crash_event_t.
//
// Contract:
//  1. startListening and stopListening return at once (ReportSource); their work runs on the
//     serial queue "appCrashEventsQueue". Scans run on the global queue of default quality of
//     service, one at a time (the timer never runs its handler twice at once); the parser and
//     the seen reports are used by scans only. The first scan runs one interval after the start.
//     An interval of zero or less is refused with an error line.
//  3. Report folders, in order: "/Library/Logs/DiagnosticReports" and its "Retired" folder
//     (through quelt::FixedPath), then for each local user with a home folder the same two
//     below it, where no link is followed (CommonUtils::reportFolders); report files end with
//     "crash" or "ips", and are listed and read within SeenReports' bounds. Which reports were handled is kept in
//     "crash.plist" in the cache folder (SeenReports, reports moved into Retired recognised): a
//     report is delivered once, also across runs, and one still being written, or left
//     undelivered by a stop, is read at a later scan.
//  4. The record holds fixed arrays only (texts cut to the array less one byte, zero-filled);
//     it lives only during the callback, which is called on a thread of the global queue.
//  5. The callback slot is read before each record: once stopListening's work has cleared it,
//     a running scan delivers nothing more, and no scan starts after the timer is cancelled.
#pragma once

#include <string>
#include <vector>

#include "AppEvents/crashReportParser.h"
#include "Common/Pelmora.h"
#include "Common/reportSource.h"
#include "Common/seenReports.h"

namespace Pelmora {

class AppCrashEvents : public ReportSource<app_crash_event_t> {
 public:
  AppCrashEvents(std::string cacheFolder, CrashReportParser parser, double intervalSeconds);

  // The report folders, in scan order.
  static std::vector<GuardedFolder> reportDirs();
  static void fill(const CrashInfo& crash, app_crash_event_t* record);

 private:
  void scan() override;

  // In scans only.
  CrashReportParser m_parser;
  SeenReports m_seen;
};

}  // namespace Pelmora
