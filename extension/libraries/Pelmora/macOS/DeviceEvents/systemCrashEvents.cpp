/*
 * Lists the panic reports, has the parser read each unhandled one and passes the resulting panic
 * to the host's callback as a C record. ReportSource supplies the queue, the timer and the
 * callback, while SeenReports decides which reports still need reading. One scan lists the
 * folders, parses, then delivers, and the delivery step's result tells SeenReports whether the
 * panic was handed over.
 */
#include "DeviceEvents/systemCrashEvents.h"

#include <cstdlib>
#include <cstring>

#include "Common/cString.h"
#include "Common/commonUtils.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

// Never destroyed: a scan may still run while the process exits.
const std::vector<std::string>& kPanicReportTypes = *new std::vector<std::string>{"panic", "ips"};

}  // namespace

SystemCrashEvents::SystemCrashEvents(std::string cacheFolder, PanicReportParser parser,
                                     double intervalSeconds)
    : ReportSource("SystemCrashEvents", "systemCrashEventsQueue", intervalSeconds),
      m_parser(std::move(parser)),
      m_seen(cacheFile(cacheFolder, "panic.plist"), SeenReports::Matching::movedToRetired) {}

std::vector<GuardedFolder> SystemCrashEvents::panicDirs() {
  // Each folder is named separately because the listing does not descend into subfolders.
  return {GuardedFolder{quelt::FixedPath("/Library/Logs/DiagnosticReports"), ""},
          GuardedFolder{quelt::FixedPath("/Library/Logs/DiagnosticReports/Retired"), ""},
          GuardedFolder{quelt::FixedPath("/Library/Logs/DiagnosticReports/ProxiedDevice-Bridge"),
                        ""}};
}

void SystemCrashEvents::fill(const PanicInfo& panic, system_crash_event_t* record) {
  std::memset(record, 0, sizeof(*record));
  record->crashPath = makeCString(panic.crashPath);
  // With an empty version and a macosVersion of "23C64", the record carries "23C64".
  record->version = makeCString(panic.version.empty() ? panic.macosVersion : panic.version);
  record->process = makeCString(panic.process);
  record->stackTrace = makeCString(panic.panicReason + "\n" + panic.stackTrace);
  record->timestamp = panic.timestamp;
}

void SystemCrashEvents::scan() {
  m_seen.scan(
      SeenReports::list(kPanicReportTypes, panicDirs()),
      [this](const ReportLocation& report) { return m_parser.readPanicReport(report); },
      [this](const PanicInfo& panic) {
        // Fetched again for every panic, so a callback that becomes null midway ends delivery
        // there; false leaves the report for a later scan.
        const Callback deliver = callback();
        if (deliver == nullptr) {
          return false;
        }
        system_crash_event_t record;
        fill(panic, &record);
        deliver(&record);
        // fill allocated these four texts for this record alone, and nothing else frees them.
        std::free(record.crashPath);
        std::free(record.version);
        std::free(record.process);
        std::free(record.stackTrace);
        return true;
      });
}

}  // namespace Pelmora
