/*
 * Loads a report in one bounded read, checks its encoding and gives parsers views of its lines.
 * readReport calls readReportText and turns a failure into a log line and an empty result. A
 * parser then walks the text with ReportLines, whose views point into that text, so the string
 * must outlive them. The line cut relies on the UTF-8 check made at loading.
 */
#include "Common/reportText.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Common/Logger.h"
#include "Common/cString.h"
#include "Common/fileAccess.h"

namespace Pelmora {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

// Bytes after the first of a multi-byte UTF-8 character start with the bits 10: 0xA9 masks to 0x80
// and matches, the lead byte 0xC3 masks to 0xC0 and does not.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

quelt::expected<std::string, ReportReadFailure> readReportText(const ReportLocation& report) {
  std::error_code error;
  std::optional<std::string> text;
  if (!report.folder) {
    text = readRegularFile(report.path, kReportSizeLimit, &error);
  } else if (const int folder = report.folder->open(); folder < 0) {
    // Taken at once, before another call can overwrite errno.
    error = std::error_code(errno, std::generic_category());
  } else {
    text = readRegularFileAt(folder, report.name, kReportSizeLimit, &error);
    ::close(folder);
  }
  if (!text) {
    return quelt::unexpected(error.value() == ENOENT ? ReportReadFailure::missing
                                                     : ReportReadFailure::unreadable);
  }
  if (!isValidUtf8(*text)) {
    return quelt::unexpected(ReportReadFailure::unreadable);
  }
  return std::move(*text);
}

std::optional<std::string> readReport(const ReportLocation& report, const ReportKind& kind) {
  const std::string& path = report.path;
  auto text = readReportText(report);
  if (!text) {
    if (text.error() == ReportReadFailure::missing) {
      Logger::shared().log(LogLevel::error, std::string("Error: ") + kind.name + " report " +
                                                path + " does not exist.");
    } else {
      Logger::shared().log(kind.unreadableLevel,
                           std::string(kind.unreadableLevel == LogLevel::error ? "Error: " : "") +
                               "Failed to load the report " + path + ".");
    }
    return std::nullopt;
  }
  // parseReport turns this into unreadable, so SeenReports::scan counts a failed attempt instead
  // of taking the report as handled.
  if (text->empty()) {
    return std::nullopt;
  }
  return std::move(*text);
}

void logCutLines(const std::string& path, size_t count) {
  if (count == 0) {
    return;
  }
  Logger::shared().log(LogLevel::debug, "Report " + path + " has " + std::to_string(count) +
                                            " lines longer than " +
                                            std::to_string(kReportLineLimit) +
                                            " bytes; only their first bytes are read.");
}

void logNotOpened(const std::string& path) {
  Logger::shared().log(LogLevel::debug,
                       "The path " + path + " is not absolute or holds \"..\"; it is not opened.");
}

std::string_view trimReportText(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  // Text of white space alone ends here; substr would throw if it got npos as its start.
  if (first == std::string_view::npos) {
    return {};
  }
  const size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

bool isOpenablePath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 1;
  // The bound includes size() so that an empty last component ends the loop normally. Whole
  // components are compared: "/a..b" passes, "/a/.." does not.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (path.substr(start, end - start) == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool ReportLines::next(std::string_view& line) {
  if (m_position >= m_text.size()) {
    return false;
  }
  size_t end = m_text.find_first_of("\r\n", m_position);
  size_t following;
  if (end == std::string_view::npos) {
    end = m_text.size();
    following = end;
  } else if (m_text[end] == '\r' && end + 1 < m_text.size() && m_text[end + 1] == '\n') {
    // Both characters are one break. In "a\r\r\nb" the first \r ends "a" by itself, and the \r\n
    // after it ends an empty line.
    following = end + 2;
  } else {
    following = end + 1;
  }
  // Trimmed before it is measured, so white space at the ends does not count towards the limit.
  std::string_view raw = trimReportText(m_text.substr(m_position, end - m_position));
  m_position = following;
  if (raw.size() > kReportLineLimit) {
    // raw[cut] is the first byte left out; it exists because raw is longer than the limit. With
    // 4095 letters and then a two-byte character, raw[4096] is that character's second byte, so
    // cut goes back to 4095.
    size_t cut = kReportLineLimit;
    // Back to the start of the character the limit falls into, so the line stays UTF-8.
    while (cut > 0 && IsContinuationByte(raw[cut])) {
      --cut;
    }
    raw = raw.substr(0, cut);
    ++m_cut;
  }
  line = raw;
  return true;
}

}  // namespace Pelmora
