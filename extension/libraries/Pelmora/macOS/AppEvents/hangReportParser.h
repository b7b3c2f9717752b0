// The application hang report parser: the header of one hang report (lines "key: value" up to
// the first line that begins with eight hyphens) to one HangInfo: the application's executable
// name, path, version and publisher and how long the hang lasted.
//
// Contract:
//  1. parseAppHangReport gives a new HangInfo per report whatever its header holds, or none for
//     a missing or unreadable file (logged at error level) or an empty one (silently). A
//     returned HangInfo never changes.
//  2. The report is read through readReportText (bounded, regular files only, UTF-8); lines are
//     cut to kReportLineLimit bytes; keys are compared exactly, with case.
//  3. "Duration" is a decimal number directly followed by "s" ("2.34s" is 2340 ms); any other
//     form, or a duration past the range of 64-bit milliseconds, leaves 0.
//  4. The publisher comes from the bundle that holds "Path" (CodeFacts::copyright), looked at
//     only when the path is absolute and holds no "..".
//  5. Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "AppEvents/codeFacts.h"
#include "Common/reportText.h"

namespace Pelmora {

class HangInfo {
 public:
  std::string application;  // the last component of appPath
  std::string appPath;
  std::string version;
  std::string publisher;
  uint64_t duration = 0;  // milliseconds

  bool operator==(const HangInfo&) const = default;
};

class AppHangReportParser {
 public:
  enum class AttrKey { Path, Version, Duration, NSHumanReadableCopyright };

  // With the platform's bundles.
  AppHangReportParser();
  explicit AppHangReportParser(std::shared_ptr<CodeFacts> facts);

  std::optional<HangInfo> parseAppHangReport(const std::string& path);
  ParsedReport<HangInfo> readAppHangReport(const ReportLocation& report);
  // The steps after the file was read: `text` is the whole report at `path`, not empty.
  HangInfo parseHangText(const std::string& path, std::string_view text);

  static constexpr std::string_view separator = "--------";

 private:
  void parseHangInfo(std::string_view content);
  void parseDurationInfo(std::string_view value);
  void addAdditionalAttributes();

  std::shared_ptr<CodeFacts> m_facts;
  std::optional<HangInfo> m_hangInfo;
  size_t m_cutLines = 0;
};

}  // namespace Pelmora
