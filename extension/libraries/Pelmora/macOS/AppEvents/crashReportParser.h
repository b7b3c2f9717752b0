// The application crash report parser: one report file to one CrashInfo: the application
// (identifier, path, version, publisher), its user, the time of the crash, and the module the
// crashed thread ran in, with the signing times of the application and of that module.
//
// Two formats: the text report (header lines "key: value", the crashed thread's frames after
// "Thread N Crashed:", the image list after "Binary Images:") and the JSON report, a file whose
// name ends with "ips" (a header object and a body object).
//
// Contract:
//  1. parseCrashReport gives a new CrashInfo per report, or none: for a missing or unreadable
//     file (logged at error level) or a report without an application path (logged at debug
//     level). A returned CrashInfo never changes.
//  2. The report is read through readReportText (bounded, regular files only, UTF-8); lines are
//     cut to kReportLineLimit bytes and matched without recursion.
//  3. Paths the report names ("Path", "procPath", the module's image path) are looked at
//     through CodeFacts only when isOpenablePath accepts them (absolute, no ".."); any other is
//     logged and not opened.
//  4. The user is the account of the report's user id; a JSON "userID" that is not an integer
//     leaves it empty. The time is read with the zone offset of the text (reportDate.h).
//  5. Not thread-safe: the report being parsed lives in the parser. One caller at a time.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AppEvents/codeFacts.h"
#include "Common/reportText.h"

namespace Pelmora {

class CrashInfo {
 public:
  std::string application;
  std::string appPath;
  uint64_t crashTime = 0;  // milliseconds since 1970
  std::string version;
  std::string publisher;
  std::string user;
  uint64_t moduleTimeStamp = 0;  // signing time, milliseconds since 1970
  std::string module;
  std::string modulePath;
  std::string moduleVersion;
  uint64_t appTimeStamp = 0;  // signing time, milliseconds since 1970

  bool operator==(const CrashInfo&) const = default;
};

class CrashReportParser {
 public:
  struct ModuleInfo {
    std::string name;
    std::string path;
    std::string version;
  };
  enum class ParseBackTraceState { NotBegin, OnGoing, End };
  enum class ParseBinaryImageState { NotBegin, OnGoing, End };

  // With the platform's code signing and bundles.
  CrashReportParser();
  explicit CrashReportParser(std::shared_ptr<CodeFacts> facts);

  std::optional<CrashInfo> parseCrashReport(const std::string& path);
  // The same, telling a report that could not be read from one without an application.
  ParsedReport<CrashInfo> readCrashReport(const ReportLocation& report);
  // The steps after the file was read: `text` is the whole report at `path`.
  std::optional<CrashInfo> parseCrashText(const std::string& path, std::string_view text);

 private:
  void reset();
  void handleIpsFile(const std::string& path, std::string_view content);
  // False when the block is no JSON object; sets *moduleFound when it names the crashed module.
  bool parseJsonContent(std::string_view block, bool* moduleFound);
  bool parseModuleInfoFromJsonDict(const nlohmann::json& object);
  void handleCrashFile(std::string_view content);
  bool parseProperties(std::string_view line);
  bool parseModuleInfo(std::string_view line);
  void retrieveCrashAppAttributes();
  void retrieveCrashModule();
  uint64_t retrieveTimeStamp(const std::string& path);
  std::optional<std::string> property(const char* key) const;

  std::shared_ptr<CodeFacts> m_facts;

  std::optional<CrashInfo> m_crashInfo;
  std::map<std::string, std::string> m_properties;
  std::vector<std::string> m_backTrace;
  std::map<std::string, ModuleInfo> m_moduleMap;
  ParseBackTraceState m_parseBackTrace = ParseBackTraceState::NotBegin;
  ParseBinaryImageState m_parseBinaryImage = ParseBinaryImageState::NotBegin;
  bool m_isIpsFile = false;
  size_t m_cutLines = 0;
};

}  // namespace Pelmora
