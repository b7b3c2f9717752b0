/*
 * Delivers application crash reports to the host's callback, each as one fixed-size C record. A
 * scan hands SeenReports the list of report files together with two functions, one that parses a
 * report and one that delivers the crash. SeenReports decides which reports are still to be
 * handled, and the answer of the delivering function tells it whether the crash reached the host.
 */
#include "AppEvents/appCrashEvents.h"

#include <cstring>

#include "Common/cString.h"
#include "Common/commonUtils.h"

namespace Pelmora {

namespace {

// Never destroyed: a scan may still run while the process exits.
const std::vector<std::string>& kCrashReportTypes = *new std::vector<std::string>{"crash", "ips"};

}  // namespace

AppCrashEvents::AppCrashEvents(std::string cacheFolder, CrashReportParser parser,
                               double intervalSeconds)
    : ReportSource("AppCrashEvents", "appCrashEventsQueue", intervalSeconds,
                   dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0)),
      m_parser(std::move(parser)),
      m_seen(cacheFile(cacheFolder, "crash.plist"), SeenReports::Matching::movedToRetired) {}

std::vector<GuardedFolder> AppCrashEvents::reportDirs() {
  return CommonUtils::reportFolders(
      {"Library/Logs/DiagnosticReports", "Library/Logs/DiagnosticReports/Retired"});
}

void AppCrashEvents::fill(const CrashInfo& crash, app_crash_event_t* record) {
  std::memset(record, 0, sizeof(*record));
  copyCString(crash.application, record->application, sizeof(record->application));
  copyCString(crash.appPath, record->appPath, sizeof(record->appPath));
  record->crashTime = crash.crashTime;
  copyCString(crash.version, record->version, sizeof(record->version));
  copyCString(crash.publisher, record->publisher, sizeof(record->publisher));
  copyCString(crash.user, record->user, sizeof(record->user));
  record->moduleTimeStamp = crash.moduleTimeStamp;
  copyCString(crash.module, record->module, sizeof(record->module));
  copyCString(crash.modulePath, record->modulePath, sizeof(record->modulePath));
  copyCString(crash.moduleVersion, record->moduleVersion, sizeof(record->moduleVersion));
  record->appTimeStamp = crash.appTimeStamp;
}

void AppCrashEvents::scan() {
  app_crash_event_t record;
  // Returning false when the callback is gone leaves the report unhandled, so that a later scan
  // can still deliver it; true marks it as delivered.
  m_seen.scan(
      SeenReports::list(kCrashReportTypes, reportDirs()),
      [this](const ReportLocation& report) { return m_parser.readCrashReport(report); },
      [&](const CrashInfo& crash) {
        // Read once into a local, so that the pointer tested is also the pointer called, even if a
        // stop clears the slot between the two steps.
        const Callback deliver = callback();
        if (deliver == nullptr) {
          return false;
        }
        fill(crash, &record);
        deliver(&record);
        return true;
      });
}

}  // namespace Pelmora
