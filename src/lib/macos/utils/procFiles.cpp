#include "macos/utils/procFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

namespace telemetry::macos::proc {

namespace {

std::string_view NextLine(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
}

template <typename T>
std::optional<T> TakeNumber(std::string_view& text) {
  SkipBlanks(text);
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char block[4096];
  bool failed = false;
  while (text.size() < limit) {
    const ssize_t got = ::read(fd, block, sizeof(block));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      failed = true;
      break;
    }
    if (got == 0) {
      break;
    }
    text.append(block, std::min(static_cast<size_t>(got), limit - text.size()));
  }
  ::close(fd);
  if (failed) {
    return std::nullopt;
  }
  return text;
}

std::optional<uid_t> ParseEffectiveUid(std::string_view status) {
  while (!status.empty()) {
    std::string_view line = NextLine(status);
    if (line.substr(0, 4) != "Uid:") {
      continue;
    }
    line.remove_prefix(4);
    const auto real = TakeNumber<uint32_t>(line);
    const auto effective = TakeNumber<uint32_t>(line);
    if (!real || !effective) {
      return std::nullopt;
    }
    return static_cast<uid_t>(*effective);
  }
  return std::nullopt;
}

std::optional<pid_t> ParseParentPid(std::string_view status) {
  while (!status.empty()) {
    std::string_view line = NextLine(status);
    if (line.substr(0, 5) != "PPid:") {
      continue;
    }
    line.remove_prefix(5);
    const auto parent = TakeNumber<uint32_t>(line);
    if (!parent || *parent > static_cast<uint32_t>(INT32_MAX)) {
      return std::nullopt;
    }
    return static_cast<pid_t>(*parent);
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseStartTicks(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 to 21 come before the start time.
  for (int field = 3; field <= 21; ++field) {
    SkipBlanks(rest);
    const size_t end = rest.find_first_of(" \t\n");
    if (end == std::string_view::npos || end == 0) {
      return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  return TakeNumber<uint64_t>(rest);
}

std::optional<int64_t> ParseBootTime(std::string_view stat) {
  while (!stat.empty()) {
    std::string_view line = NextLine(stat);
    if (line.substr(0, 6) != "btime ") {
      continue;
    }
    line.remove_prefix(6);
    return TakeNumber<int64_t>(line);
  }
  return std::nullopt;
}

}  // namespace telemetry::macos::proc
