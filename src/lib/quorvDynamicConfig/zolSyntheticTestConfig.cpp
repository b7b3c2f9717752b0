#include "quorvDynamicConfig/zolSyntheticTestConfig.h"

#include <string>

#include "quorvDynamicConfig/zolSyntheticTestConfigMacos.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger>& ZolSyntheticTestConfig::GetLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::QuorvDynamicConfig");
  return s_logger;
}

std::shared_ptr<ZolSyntheticTestConfig> ZolSyntheticTestConfig::CreateInstance(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup, DynamicConfigSink& sink,
    const quelt::PlatformString& path) {
  return std::make_shared<macos::ZolSyntheticTestConfigMacos>(loggerGroup, sink, path);
}

ZolSyntheticTestConfig::ZolSyntheticTestConfig(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup, DynamicConfigSink& sink,
    quelt::PlatformString path)
    : m_sink(sink), m_path(std::move(path)) {
  if (loggerGroup) {
    try {
      loggerGroup->AddLogger(GetLogger());
    } catch (const std::exception&) {
      // A member of another group already; it keeps logging there.
    }
  }
}

nlohmann::json ZolSyntheticTestConfig::ParseJsonObj(const quelt::PlatformString& text) const {
  auto utf8 = quelt::ConvertMultibyteToUtf8(text, quelt::ConvertStringMode::Exact);
  if (!utf8) {
    QUELT_LOG_ERROR(GetLogger(), "Format is invalid, error: {}", utf8.error().message());
    return nlohmann::json();
  }
  // Single quotes stand for double quotes unless escaped; "\'" is a single quote, which JSON
  // has no escape for, so its backslash goes. Every other escape stays JSON's own.
  std::string json;
  json.reserve(utf8->size());
  bool escaped = false;
  for (char c : *utf8) {
    if (escaped) {
      if (c != '\'') {
        json += '\\';
      }
      json += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '\'') {
      json += '"';
    } else {
      json += c;
    }
  }
  if (escaped) {
    json += '\\';  // a trailing backslash: left for the parser to refuse
  }
  try {
    return nlohmann::json::parse(json, nullptr, true, false);
  } catch (const nlohmann::json::exception& error) {
    QUELT_LOG_ERROR(GetLogger(), "Format is invalid, error: {}", error.what());
    return nlohmann::json();
  }
}

}  // namespace telemetry
