#include "metrics/metricFamily.h"

#include <cctype>

namespace telemetry {

quelt::PlatformString CamelToSnake(const quelt::PlatformString& name) {
  auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto isAlnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  quelt::PlatformString out;
  out.reserve(name.size() + name.size() / 2);
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool mayBreak = !out.empty() && out.back() != '_';
    if (!isAlnum(c)) {
      if (mayBreak) {
        out += '_';
      }
      continue;
    }
    if (!isUpper(c)) {
      out += c;
      continue;
    }
    const bool afterUpper = i > 0 && isUpper(name[i - 1]);
    // The last capital of an acronym starts the next word: "IOStatus" is io_status.
    const bool startsWordAfterAcronym =
        afterUpper && i + 1 < name.size() && !isUpper(name[i + 1]) && isAlnum(name[i + 1]);
    if (mayBreak && (!afterUpper || startsWordAfterAcronym)) {
      out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

quelt::PlatformString MetricLabelsToString(const MetricLabels& labels) {
  quelt::PlatformString text = "{";
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) {
      text += ", ";
    }
    first = false;
    text += name;
    text += "=\"";
    text += value;
    text += '"';
  }
  text += '}';
  return text;
}

}  // namespace telemetry
