#include "systemInfo/macos/linuxFacts.h"

namespace telemetry::macos::linux {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '\0')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<std::string> ProcessorNameFromCpuInfo(std::string_view cpuInfo) {
  for (std::string_view key : {"model name", "Processor", "cpu model"}) {
    std::string_view rest = cpuInfo;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != key) {
        continue;
      }
      const std::string_view value = Trim(line.substr(colon + 1));
      if (!value.empty()) {
        return std::string(value);
      }
    }
  }
  return std::nullopt;
}

std::string TrimAttribute(std::string_view text) { return std::string(Trim(text)); }

}  // namespace telemetry::macos::linux
