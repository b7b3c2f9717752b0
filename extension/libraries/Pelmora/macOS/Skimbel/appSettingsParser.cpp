#include "Skimbel/appSettingsParser.h"

#include <cmath>

#include "Common/Logger.h"
#include "Common/fileAccess.h"
#include "base/fixedPath.h"

namespace skimbel {

namespace {

using Pelmora::Logger;
using Pelmora::LogLevel;

// A number whose value is integral and fits a signed 64-bit integer.
std::optional<int64_t> Integral(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<int64_t>();
  }
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return static_cast<int64_t>(number);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      return static_cast<int64_t>(number);
    }
  }
  return std::nullopt;
}

}  // namespace

AppSettingsParser::AppSettingsParser(std::optional<std::string> path)
    : m_appSettingsPath(path ? std::move(*path) : quelt::FixedPath(defaultPath)) {}

std::optional<nlohmann::json> AppSettingsParser::parse(std::string_view bytes) {
  nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (document.is_discarded()) {
    return std::nullopt;
  }
  return document;
}

bool AppSettingsParser::loadSettings() {
  m_json.reset();
  if (!Pelmora::pathExists(m_appSettingsPath)) {
    Logger::shared().log(LogLevel::info,
                         "Info: Settings file " + m_appSettingsPath + " does not exist.");
    return false;
  }
  std::optional<nlohmann::json> document;
  if (const std::optional<std::string> bytes =
          Pelmora::readRegularFile(m_appSettingsPath, kMaxBytes)) {
    document = parse(*bytes);
  }
  if (!document) {
    Logger::shared().log(LogLevel::error, "Error: Failed to load " + m_appSettingsPath + ".");
    return false;
  }
  if (!document->is_object()) {
    return false;
  }
  m_json = std::move(document);
  return true;
}

std::optional<int64_t> AppSettingsParser::counterIn(const nlohmann::json& settings,
                                                    Missing* missing) {
  const auto frequencies = settings.find("NativeEventSamplingFrequencies");
  bool qualifies = frequencies != settings.end() && frequencies->is_object();
  if (qualifies) {
    for (const auto& member : frequencies->items()) {
      if (!Integral(member.value())) {
        qualifies = false;
        break;
      }
    }
  }
  if (!qualifies) {
    *missing = Missing::frequencies;
    return std::nullopt;
  }
  const auto counter = frequencies->find("AppUnresponsiveCounters");
  if (counter == frequencies->end()) {
    *missing = Missing::counter;
    return std::nullopt;
  }
  return Integral(*counter);
}

std::optional<int64_t> AppSettingsParser::getAppUnresponsivenessCounter() const {
  if (!m_json) {
    Logger::logInfo("Info: settings has not been loaded.");
    return std::nullopt;
  }
  Missing missing = Missing::frequencies;
  const std::optional<int64_t> counter = counterIn(*m_json, &missing);
  if (!counter) {
    Logger::logInfo(missing == Missing::frequencies
                        ? "Info: settings does not contain key NativeEventSamplingFrequencies."
                        : "Info: NativeEventSamplingFrequencies does not contain key "
                          "AppUnresponsiveCounters.");
  }
  return counter;
}

}  // namespace skimbel
