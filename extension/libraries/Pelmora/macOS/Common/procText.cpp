#include "Common/procText.h"

#include <charconv>
#include <limits>

namespace Pelmora::system::proc {

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return text.substr(text.size());
  }
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<std::string_view> lineValue(std::string_view text, std::string_view key,
                                          char separator) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    const size_t at = line.find(separator);
    if (at != std::string_view::npos && trimmed(line.substr(0, at)) == key) {
      return trimmed(line.substr(at + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<uint64_t> wholeNumber(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

std::optional<StatFields> statFields(std::string_view stat) {
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  // After the name: state (0), parent (1), ..., flags (6), ..., user time (11), system time
  // (12).
  std::string_view rest = stat.substr(close + 1);
  std::optional<uint64_t> fields[13];
  for (size_t index = 0; index < 13; ++index) {
    if (rest.empty() || rest.front() != ' ') {
      return std::nullopt;
    }
    rest.remove_prefix(1);
    const size_t gap = rest.find_first_of(" \n");
    const std::string_view field = rest.substr(0, gap);
    if (index == 1 || index == 6 || index >= 11) {
      fields[index] = wholeNumber(field);
      if (!fields[index]) {
        return std::nullopt;
      }
    }
    rest.remove_prefix(field.size());
  }
  if (*fields[1] > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return StatFields{static_cast<pid_t>(*fields[1]), *fields[6], *fields[11], *fields[12]};
}

std::optional<std::vector<pid_t>> childIds(std::string_view children) {
  std::vector<pid_t> ids;
  while (!children.empty() && children != "\n") {
    const size_t gap = children.find(' ');
    if (gap == std::string_view::npos) {
      return std::nullopt;
    }
    const std::optional<uint64_t> id = wholeNumber(children.substr(0, gap));
    if (!id || *id > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) {
      return std::nullopt;
    }
    ids.push_back(static_cast<pid_t>(*id));
    children.remove_prefix(gap + 1);
  }
  return ids;
}

std::optional<StatusIds> statusIds(std::string_view status) {
  const std::optional<std::string_view> parent = lineValue(status, "PPid");
  const std::optional<std::string_view> uids = lineValue(status, "Uid");
  if (!parent || !uids) {
    return std::nullopt;
  }
  // Real, effective, saved and file-system ids.
  const size_t gap = uids->find_first_of(" \t");
  if (gap == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = trimmed(uids->substr(gap));
  const std::optional<uint64_t> parentId = wholeNumber(*parent);
  const std::optional<uint64_t> effective = wholeNumber(rest.substr(0, rest.find_first_of(" \t")));
  if (!parentId || !effective ||
      *parentId > static_cast<uint64_t>(std::numeric_limits<pid_t>::max()) ||
      *effective > std::numeric_limits<uid_t>::max()) {
    return std::nullopt;
  }
  return StatusIds{static_cast<pid_t>(*parentId), static_cast<uid_t>(*effective)};
}

std::optional<uint64_t> statmResidentPages(std::string_view statm) {
  const size_t first = statm.find(' ');
  if (first == std::string_view::npos || first == 0 || !wholeNumber(statm.substr(0, first))) {
    return std::nullopt;
  }
  const std::string_view rest = statm.substr(first + 1);
  return wholeNumber(rest.substr(0, rest.find_first_of(" \n")));
}

std::optional<IoBytes> ioBytes(std::string_view io) {
  const std::optional<std::string_view> read = lineValue(io, "read_bytes");
  const std::optional<std::string_view> written = lineValue(io, "write_bytes");
  if (!read || !written) {
    return std::nullopt;
  }
  const std::optional<uint64_t> readBytes = wholeNumber(*read);
  const std::optional<uint64_t> writtenBytes = wholeNumber(*written);
  if (!readBytes || !writtenBytes) {
    return std::nullopt;
  }
  return IoBytes{*readBytes, *writtenBytes};
}

std::optional<uint64_t> bootSeconds(std::string_view stat) {
  while (!stat.empty()) {
    const size_t end = stat.find('\n');
    const std::string_view line = stat.substr(0, end);
    stat.remove_prefix(end == std::string_view::npos ? stat.size() : end + 1);
    constexpr std::string_view kKey = "btime ";
    if (line.substr(0, kKey.size()) == kKey) {
      return wholeNumber(trimmed(line.substr(kKey.size())));
    }
  }
  return std::nullopt;
}

}  // namespace Pelmora::system::proc
