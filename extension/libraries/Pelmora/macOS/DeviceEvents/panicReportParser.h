// The kernel panic report parser: one report file (its name ends with "panic" or "ips") to one
// PanicInfo: the panic reason, the running process, the backtrace, the operating-system version,
// the time and the report's path.
//
// Reports come as text (attribute lines "key: value", a date line, backtraces) or as a text of
// JSON objects, one of which carries the panic text (read line by line like a text report).
// Intel and Apple-silicon panic texts name some attributes differently; both are accepted.
//
// Contract:
//  1. parsePanicReport gives a new PanicInfo per report, or none: for a name with another
//     ending (silently), a missing or unreadable file (logged), an empty file (silently), or a
//     report without a panic reason (logged at debug level). A returned PanicInfo never changes.
//  2. The report is read through readReportText (bounded, regular files only, UTF-8) and its
//     lines are cut to kReportLineLimit bytes before they are matched; no pattern recurses.
//  3. A text whose brace blocks hold no JSON object is read as a text report, so a brace in a
//     text report's prose does not lose the report. A JSON report whose objects carry no panic
//     text (an application's crash report, say) gives none.
//  4. Dates: the text form's "Mon Jan 15 10:00:00 2024" in the machine's time zone, the JSON
//     form's "timestamp" member with the zone offset it holds (reportDate.h); English names
//     whatever the locale. The JSON member wins over a date of the panic text.
//  5. Not thread-safe: the report being parsed lives in the parser. One caller at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Common/reportText.h"

namespace Pelmora {

class PanicInfo {
 public:
  uint64_t timestamp = 0;  // milliseconds since 1970; 0 while no date was found
  std::string stackTrace;  // header line, then each frame after a line feed
  std::string panicReason;
  std::string version;       // named by the JSON form's version member
  std::string macosVersion;  // named by the panic text
  std::string process;
  std::string crashPath;

  bool operator==(const PanicInfo&) const = default;
};

class PanicReportParser {
 public:
  PanicReportParser() = default;

  std::optional<PanicInfo> parsePanicReport(const std::string& path);
  // The same, telling a report that could not be read from one that is not a panic report.
  ParsedReport<PanicInfo> readPanicReport(const ReportLocation& report);
  // The steps after the file was read: `text` is the whole report at `path`.
  std::optional<PanicInfo> parsePanicText(const std::string& path, std::string_view text);

 private:
  // (status, pending)
  struct Attribute {
    bool status = false;
    bool pending = false;
  };

  void parsePanicInfo(std::string_view text);
  void parseJsonContent(std::string_view block, bool& foundObject);
  void readLines(std::string_view text);
  std::optional<std::string> processAttributeLine(std::string_view line);
  Attribute parseAttribute(std::string_view line);
  bool completeHandlePendingKey(std::string_view pendingKey, std::string_view line);
  bool appendBacktrace(std::string_view line);
  bool parseCompleted() const;
  void parseDateInfo(std::string_view line);

  std::optional<PanicInfo> m_panicInfo;
  bool m_isIpsFile = false;
  size_t m_cutLines = 0;
};

}  // namespace Pelmora
