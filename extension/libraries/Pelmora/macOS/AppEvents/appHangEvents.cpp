#include "AppEvents/appHangEvents.h"

#include <cstdlib>
#include <cstring>

#include "Common/cString.h"
#include "Common/commonUtils.h"

namespace Pelmora {

namespace {

// Never destroyed: a scan may still run while the process exits.
const std::vector<std::string>& kHangReportTypes = *new std::vector<std::string>{"hang"};

}  // namespace

AppHangEvents::AppHangEvents(std::string cacheFolder, AppHangReportParser parser,
                             double intervalSeconds)
    : ReportSource("AppHangEvents", "appHangEventsQueue", intervalSeconds),
      m_parser(std::move(parser)),
      m_seen(cacheFile(cacheFolder, "hang.plist"), SeenReports::Matching::exactPath) {}

std::vector<GuardedFolder> AppHangEvents::getCrashReportDirs() {
  return CommonUtils::reportFolders({"Library/Logs/DiagnosticReports"});
}

void AppHangEvents::fill(const HangInfo& hang, app_hang_event_t* record) {
  std::memset(record, 0, sizeof(*record));
  record->application = makeCString(hang.application);
  record->version = makeCString(hang.version);
  record->appPath = makeCString(hang.appPath);
  record->publisher = makeCString(hang.publisher);
  record->duration = hang.duration;
}

void AppHangEvents::scan() {
  m_seen.scan(
      SeenReports::list(kHangReportTypes, getCrashReportDirs()),
      [this](const ReportLocation& report) { return m_parser.readAppHangReport(report); },
      [this](const HangInfo& hang) {
        const Callback deliver = callback();
        if (deliver == nullptr) {
          return false;
        }
        app_hang_event_t record;
        fill(hang, &record);
        deliver(&record);
        std::free(record.application);
        std::free(record.version);
        std::free(record.appPath);
        std::free(record.publisher);
        return true;
      });
}

}  // namespace Pelmora
