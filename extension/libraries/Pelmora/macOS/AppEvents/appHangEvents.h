// The source of application hang records: every `interval` seconds it lists the hang reports in
// the diagnostic-report folders of the machine and of every user, has each report it has not
// handled yet read by its AppHangReportParser and hands every hang to the host's callback as one
// app_hang_event_t.
//
// Contract:
//  1. startListening and stopListening return at once (ReportSource); their work, every scan,
//     the parser and every callback run on the serial queue "appHangEventsQueue", one at a
//     time. The first scan runs one interval after the start. An interval of zero or less is
//     refused with an error line.
//  3. Report folders, in order: "/Library/Logs/DiagnosticReports" (through quelt::FixedPath),
//     then "Library/Logs/DiagnosticReports" below each local user's home folder, where no link
//     is followed (CommonUtils::reportFolders); report files end with "hang", and are listed
//     and read within SeenReports' bounds. Which reports were handled is kept in "hang.plist" in the cache folder
//     (SeenReports, paths compared exactly): a report is delivered once, also across runs, and
//     one still being written is read whole at a later scan.
//  4. The record's four texts are never NULL (a missing value is empty text); the record and
//     its texts live only during the callback.
//  5. After stopListening's work has run no scan starts and no callback is made.
#pragma once

#include <string>
#include <vector>

#include "AppEvents/hangReportParser.h"
#include "Common/Pelmora.h"
#include "Common/reportSource.h"
#include "Common/seenReports.h"

namespace Pelmora {

class AppHangEvents : public ReportSource<app_hang_event_t> {
 public:
  AppHangEvents(std::string cacheFolder, AppHangReportParser parser, double intervalSeconds);

  // The report folders, in scan order.
  static std::vector<GuardedFolder> getCrashReportDirs();
  // The record of one hang; the caller frees its four texts.
  static void fill(const HangInfo& hang, app_hang_event_t* record);

 private:
  void scan() override;

  // In scans only.
  AppHangReportParser m_parser;
  SeenReports m_seen;
};

}  // namespace Pelmora
