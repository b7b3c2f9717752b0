#include "ServiceEvents/serviceContentParser.h"

#include <limits.h>
#include <stdlib.h>

#include <charconv>

#include "Common/Logger.h"

namespace Pelmora {

namespace {

// The length of the line break or white space character at `at`, or 0.
size_t BreakAt(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
    return 1;
  }
  if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
    return 2;  // NEL
  }
  if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
       static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
    return 3;  // U+2028, U+2029
  }
  return 0;
}

// The length of the white space character (not a line break) at `at`, or 0.
size_t SpaceAt(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || c == '\t') {
    return 1;
  }
  if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xA0) {
    return 2;  // no-break space
  }
  if (c == 0xE1 && text.substr(at, 3) == "\xE1\x9A\x80") {
    return 3;  // U+1680
  }
  if (c == 0xE3 && text.substr(at, 3) == "\xE3\x80\x80") {
    return 3;  // U+3000
  }
  if (c == 0xE2 && at + 2 < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[at + 1]);
    const unsigned char d = static_cast<unsigned char>(text[at + 2]);
    if ((b == 0x80 && (d <= 0x8A || d == 0xAF)) || (b == 0x81 && d == 0x9F)) {
      return 3;  // U+2000 to U+200A, U+202F, U+205F
    }
  }
  return 0;
}

// Ends with a white space or line-break character: its length, or 0.
size_t TrailingBlank(std::string_view text) {
  for (size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const size_t at = text.size() - length;
    const size_t found = std::max(BreakAt(text, at), SpaceAt(text, at));
    if (found == length) {
      return length;
    }
  }
  return 0;
}

std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      parts.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

std::string_view TrimCharacter(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == c) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t length = BreakAt(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    if (at > start) {
      lines.push_back(text.substr(start, at - start));
    }
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
      length = 2;
    }
    at += length;
    start = at;
  }
  if (at > start) {
    lines.push_back(text.substr(start, at - start));
  }
  return lines;
}

std::string_view trim(std::string_view text) {
  for (;;) {
    const size_t length = text.empty() ? 0 : std::max(BreakAt(text, 0), SpaceAt(text, 0));
    if (length == 0) {
      break;
    }
    text.remove_prefix(length);
  }
  for (;;) {
    const size_t length = TrailingBlank(text);
    if (length == 0) {
      break;
    }
    text.remove_suffix(length);
  }
  return text;
}

size_t characterCount(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

std::string resolveSymlinks(const std::string& path) {
  char resolved[PATH_MAX];
  if (!path.empty() && ::realpath(path.c_str(), resolved) != nullptr) {
    return resolved;
  }
  return path;
}

std::optional<std::vector<ServiceRawData>> ServiceContentParser::parseServiceList(
    std::string_view output, std::optional<uint32_t> uid) const {
  const std::vector<std::string_view> lines = splitLines(output);
  if (lines.empty()) {
    Logger::shared().log(LogLevel::debug, "The content does not contain any lines.");
    return std::nullopt;
  }
  std::vector<ServiceRawData> entries;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    const std::vector<std::string_view> parts = SplitAt(line, '\t');
    if (characterCount(line) < 6 || parts.size() != 3) {
      Logger::shared().log(LogLevel::debug, "Invalid line: " + std::string(line));
      continue;
    }
    entries.push_back(
        {std::string(trim(parts[2])), ParseNumber<int32_t>(trim(parts[0])), uid});
  }
  return entries;
}

std::vector<uint32_t> ServiceContentParser::parseUids(std::string_view output) const {
  std::vector<uint32_t> uids;
  for (std::string_view raw : splitLines(output)) {
    const std::string_view line = trim(raw);
    const std::vector<std::string_view> parts = SplitAt(line, ' ');
    if (characterCount(line) < 3 || parts.size() != 2) {
      Logger::shared().log(LogLevel::debug, "Failed to parse the line " + std::string(line));
      continue;
    }
    if (std::optional<uint32_t> uid = ParseNumber<uint32_t>(parts[1])) {
      uids.push_back(*uid);
    }
  }
  return uids;
}

std::optional<std::string> ServiceContentParser::parseServiceProgram(
    std::string_view output, std::string_view label) const {
  constexpr std::string_view kKey = "\"Program\"";
  for (std::string_view raw : splitLines(output)) {
    const std::string_view line = trim(raw);
    if (characterCount(line) < 12 || line.substr(0, kKey.size()) != kKey) {
      continue;
    }
    const std::vector<std::string_view> parts = SplitAt(line, '=');
    if (parts.size() != 2) {
      continue;
    }
    const std::string_view value = TrimCharacter(TrimCharacter(trim(parts[1]), ';'), '"');
    return resolveSymlinks(std::string(value));
  }
  Logger::shared().log(LogLevel::debug, "Failed to parse the content of the service " +
                                            std::string(label) + ": it names no program.");
  return std::nullopt;
}

}  // namespace Pelmora
