// How the report parsers read a diagnostic report: the whole file, bounded, as UTF-8 text, and
// then line by line with every line bounded. Reports in users' folders are written by users, so
// nothing in a report may make the parser open something other than a regular file, read
// without bound, or match a pattern against a line of unbounded length.
//
// Contract:
//  1. readReportText reads through readRegularFile with kReportSizeLimit: a link, FIFO, device
//     or a file above the limit is refused, as is text that is not valid UTF-8. The failure
//     says whether the file was missing (so the caller can log what its report kind logs).
//     A ReportLocation that names the folder the report was listed in is read from that folder,
//     opened afresh as GuardedFolder (fileAccess.h) says, so no link below the folder's trusted
//     part is followed between the listing and the read; one made of a path alone is read by
//     its path. Its path is what logs and seen lists name.
//  2. ReportLines hands out the lines of a text in order: a line feed, a carriage return or both
//     together end a line, and the text's end ends the last one (a text that ends with a line
//     break has no empty last line). Each line is trimmed of white space and line breaks at both
//     ends, then cut to at most kReportLineLimit bytes at a character boundary. cutLines()
//     counts the lines that were cut so far.
//  3. trimReportText trims white space and line breaks (" \t\n\r\v\f") at both ends.
//  4. isOpenablePath is the rule for a path that a report names (an application, a module):
//     it is opened only when it is absolute and none of its components is "..". NUL bytes are
//     refused too: they would cut the path the platform sees.
//  5. ParsedReport is what a parser tells the source that scans: the report was parsed, or read
//     and found not to be of the source's kind, or could not be read (it may be tried again).
//  6. Pure functions over their arguments; any thread; nothing is thrown (but std::bad_alloc)
//     and nothing is logged but by readReport and the two log functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Common/Logger.h"
#include "Common/fileAccess.h"
#include "base/expected.h"

namespace Pelmora {

// The largest report read: real reports stay far below it.
inline constexpr size_t kReportSizeLimit = size_t{8} << 20;
// The longest line a parser looks at.
inline constexpr size_t kReportLineLimit = 4096;

struct ReportLocation {
  // A path is a location (implicitly, so that the parsers take either).
  ReportLocation(std::string path) : path(std::move(path)) {}  // NOLINT(runtime/explicit)
  ReportLocation(const char* path) : path(path) {}              // NOLINT(runtime/explicit)
  ReportLocation(std::string path, GuardedFolder folder, std::string name)
      : path(std::move(path)), folder(std::move(folder)), name(std::move(name)) {}

  std::string path;
  std::optional<GuardedFolder> folder;
  std::string name;  // inside `folder`
};

enum class ReportReadFailure {
  missing,     // nothing at the path
  unreadable,  // not a regular file, too large, not readable, or not UTF-8
};

quelt::expected<std::string, ReportReadFailure> readReportText(const ReportLocation& report);

enum class ReportOutcome { parsed, notOfKind, unreadable };

template <typename Info>
struct ParsedReport {
  ReportOutcome outcome = ReportOutcome::notOfKind;
  std::optional<Info> info;  // when parsed
};

// How a report kind logs a report that it cannot read: "Error: <name> report <path> does not
// exist." at error level when it is missing; "Failed to load the report <path>." at
// `unreadableLevel` otherwise, with "Error: " in front at error level.
struct ReportKind {
  const char* name;
  LogLevel unreadableLevel;
};

// The text of a report for its parser, or none when it is missing, cannot be read (both logged
// as the kind logs) or is empty (perhaps just created; not logged).
std::optional<std::string> readReport(const ReportLocation& report, const ReportKind& kind);

// readReport, then parse(text) -> std::optional<Info>: parsed when it gives one, notOfKind when
// it gives none, unreadable when there was no text.
template <typename Info, typename Parse>
ParsedReport<Info> parseReport(const ReportLocation& report, const ReportKind& kind,
                               Parse&& parse) {
  ParsedReport<Info> result;
  const std::optional<std::string> text = readReport(report, kind);
  if (!text) {
    result.outcome = ReportOutcome::unreadable;
    return result;
  }
  result.info = parse(*text);
  result.outcome = result.info ? ReportOutcome::parsed : ReportOutcome::notOfKind;
  return result;
}

// One debug line when a report had lines that were cut (count > 0).
void logCutLines(const std::string& path, size_t count);
// One debug line for a path of a report that isOpenablePath refused.
void logNotOpened(const std::string& path);

std::string_view trimReportText(std::string_view text);

bool isOpenablePath(std::string_view path);

class ReportLines {
 public:
  explicit ReportLines(std::string_view text) : m_text(text) {}

  // The next line, trimmed and bounded; false at the end of the text.
  bool next(std::string_view& line);
  size_t cutLines() const { return m_cut; }

 private:
  std::string_view m_text;
  size_t m_position = 0;
  size_t m_cut = 0;
};

}  // namespace Pelmora
