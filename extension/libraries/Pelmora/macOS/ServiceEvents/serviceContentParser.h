// Reading the text that launchctl and dscl print.
//
// Contract:
//  1. Texts are split into lines at every line break the platform knows (LF, CR, CR LF, VT, FF,
//     NEL, U+2028, U+2029); empty lines are dropped. Trimming removes white space and line
//     breaks at both ends; lengths count characters.
//  2. parseServiceList reads a service listing (a header line, then lines of process id, last
//     exit status and label separated by tabs, "-" for a job that does not run): the entries in
//     line order, each with the uid given; none, logged, for a text without lines. Lines of
//     fewer than 6 characters or without exactly three tab-separated parts are logged
//     ("Invalid line: ") and passed over.
//  3. parseUids reads a directory listing of "name   uid" lines: the ids in line order, every
//     account kept. A line without two parts is logged; one whose id is no unsigned 32-bit
//     number (a negative id) is passed over without a word.
//  4. parseServiceProgram reads the listing of one job: the value of its first "Program" line
//     (quotes and semicolons taken off, links resolved), or none, logged with the label only:
//     a job's listing holds its arguments and environment, which never go to the log.
//  5. Logs at debug level through the module's logger; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ServiceEvents/serviceInfo.h"

namespace Pelmora {

class ServiceContentParser {
 public:
  std::optional<std::vector<ServiceRawData>> parseServiceList(std::string_view output,
                                                             std::optional<uint32_t> uid) const;
  std::vector<uint32_t> parseUids(std::string_view output) const;
  std::optional<std::string> parseServiceProgram(std::string_view output,
                                                 std::string_view label) const;
};

// The text split into its non-empty lines (rule 1).
std::vector<std::string_view> splitLines(std::string_view text);
// The text without white space and line breaks at its ends (rule 1).
std::string_view trim(std::string_view text);
// The number of characters (code points) of UTF-8 text.
size_t characterCount(std::string_view text);
// The path with its symbolic links resolved where it exists; as it is where it does not.
std::string resolveSymlinks(const std::string& path);

}  // namespace Pelmora
