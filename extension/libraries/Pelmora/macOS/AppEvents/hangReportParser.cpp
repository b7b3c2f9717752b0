/*
 * Turns the text of an application hang report into a HangInfo. The header lines give path,
 * version and duration; the application name and publisher are then derived from the path, so that
 * step has to come second. Both steps write to the result held in the parser, which is why one
 * parser can't serve two calls at once.
 */
#include "AppEvents/hangReportParser.h"

#include <charconv>
#include <cmath>

#include "Common/Logger.h"
#include "Common/textHelpers.h"

namespace Pelmora {

namespace {

// The file name of a path: its last component, trailing slashes aside.
std::string_view LastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const size_t slash = path.find_last_of('/');
  // "/Applications/Example.app/" gives "Example.app". The size check keeps "/" from becoming an
  // empty name.
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

AppHangReportParser::AppHangReportParser()
    : AppHangReportParser(std::make_shared<PlatformCodeFacts>()) {}

AppHangReportParser::AppHangReportParser(std::shared_ptr<CodeFacts> facts)
    : m_facts(std::move(facts)) {}

std::optional<HangInfo> AppHangReportParser::parseAppHangReport(const std::string& path) {
  return readAppHangReport(path).info;
}

ParsedReport<HangInfo> AppHangReportParser::readAppHangReport(const ReportLocation& report) {
  // The callback gives a value for any text, so a report without a Path still yields a HangInfo,
  // with an empty application.
  return parseReport<HangInfo>(report, {"Hang", LogLevel::error}, [&](std::string_view text) {
    return std::optional<HangInfo>(parseHangText(report.path, text));
  });
}

HangInfo AppHangReportParser::parseHangText(const std::string& path, std::string_view text) {
  // The steps below dereference this optional, so it has to be filled first.
  m_hangInfo.emplace();
  m_cutLines = 0;
  parseHangInfo(text);
  addAdditionalAttributes();
  logCutLines(path, m_cutLines);
  HangInfo result = std::move(*m_hangInfo);
  m_hangInfo.reset();
  return result;
}

void AppHangReportParser::parseHangInfo(std::string_view content) {
  ReportLines lines(content);
  std::string_view line;
  bool last = false;
  while (!last && lines.next(line)) {
    last = StartsWith(line, separator);  // the header ends with this line
    // Only the first colon splits, so a value may hold colons itself.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view key = trimReportText(line.substr(0, colon));
    const std::string_view value = trimReportText(line.substr(colon + 1));
    if (key == "Path") {
      m_hangInfo->appPath = std::string(value);
    } else if (key == "Version") {
      m_hangInfo->version = std::string(value);
    } else if (key == "Duration") {
      parseDurationInfo(value);
    }
  }
  m_cutLines += lines.cutLines();
}

void AppHangReportParser::parseDurationInfo(std::string_view value) {
  // "^\d+.*\d*s": a digit first and an "s" somewhere after it.
  if (value.empty() || value.front() < '0' || value.front() > '9' ||
      value.find('s', 1) == std::string_view::npos) {
    return;
  }
  // Only the last character is dropped, so the "s" has to end the value: "2.50s" gives 2500 ms,
  // while "2.5s x" leaves text after the number and is ignored.
  const std::string_view number = value.substr(0, value.size() - 1);
  double seconds = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
  if (error != std::errc() || end != number.data() + number.size()) {
    return;
  }
  const double milliseconds = seconds * 1000.0;
  // Converting a double that uint64_t can't hold is undefined; the bound lies just below 2^64,
  // about 1.845e19.
  if (!std::isfinite(milliseconds) || milliseconds < 0 || milliseconds >= 1.8e19) {
    return;
  }
  m_hangInfo->duration = static_cast<uint64_t>(milliseconds);
}

void AppHangReportParser::addAdditionalAttributes() {
  const std::string& path = m_hangInfo->appPath;
  if (path.empty()) {
    return;
  }
  // Set before the path check, as the name needs no file access.
  m_hangInfo->application = std::string(LastComponent(path));
  if (!isOpenablePath(path)) {
    logNotOpened(path);
    return;
  }
  if (auto copyright = m_facts->copyright(path)) {
    m_hangInfo->publisher = std::move(*copyright);
  }
}

}  // namespace Pelmora
