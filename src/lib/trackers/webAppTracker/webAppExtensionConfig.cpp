#include "trackers/webAppTracker/webAppExtensionConfig.h"

#include <nlohmann/json.hpp>

#include "trackers/webAppTracker/webAppTracker.h"

namespace telemetry {

namespace {

const std::shared_ptr<quelt::log::Logger>& Log() {
  return WebAppTrackerDiag::s_logger;
}

}  // namespace

std::shared_ptr<WebAppExtensionConfig> WebAppExtensionConfig::CreateInstance(
    std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
    std::shared_ptr<quelt::config::Storage> storage, ChangeCallback onChange) {
  return std::make_shared<WebAppExtensionConfig>(std::move(loggerGroup), std::move(storage),
                                                 std::move(onChange));
}

WebAppExtensionConfig::WebAppExtensionConfig(std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                                             std::shared_ptr<quelt::config::Storage> storage,
                                             ChangeCallback onChange)
    : m_onChange(std::move(onChange)), m_loggerGroup(std::move(loggerGroup)) {
  if (m_loggerGroup) {
    m_loggerGroup->AddLogger(Log());
  }
  if (!storage) {
    return;
  }
  m_options = quelt::config::CreateOptionStorage(storage, "", 0);
  m_options->Define(webAppExtensionConfigOptions::RemoteConfig);
  m_watcher = quelt::config::CreateStorageWatcher(
      m_options, {quelt::config::Key(webAppExtensionConfigOptions::RemoteConfig.key, '/')});
  // The object owns the watcher, and the connection is reset before the watcher goes.
  auto connection = m_watcher->ConnectWatchEvent([this](const quelt::config::WatchedValues&) {
    ReadConfig();
    if (m_onChange) {
      m_onChange();
    }
  });
  if (connection) {
    m_watcherConnection = std::move(*connection);
  }
}

WebAppExtensionConfig::~WebAppExtensionConfig() {
  m_watcherConnection.Reset();
  if (m_loggerGroup) {
    m_loggerGroup->RemoveLogger(Log());
  }
}

std::string WebAppExtensionConfig::RewriteQuotes(std::string_view text) {
  std::string rewritten;
  rewritten.reserve(text.size());
  bool literal = false;
  for (char c : text) {
    if (literal) {
      rewritten.push_back(c);
      literal = false;
    } else if (c == '\\') {
      literal = true;
    } else if (c == '\'') {
      rewritten.push_back('"');
    } else {
      rewritten.push_back(c);
    }
  }
  return rewritten;
}

void WebAppExtensionConfig::ReadConfig() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_options) {
    return;
  }
  m_mode = quelt::PlatformString(kAllowList);
  m_allowList.clear();
  m_denyList.clear();

  const std::string value = m_options->ReadValue(webAppExtensionConfigOptions::RemoteConfig);
  std::string utf8;
  if (auto converted = quelt::ConvertMultibyteToUtf8(value, quelt::ConvertStringMode::Exact)) {
    utf8 = std::move(*converted);
  }
  const nlohmann::json parsed = nlohmann::json::parse(RewriteQuotes(utf8), nullptr, false);
  if (parsed.is_discarded()) {
    QUELT_LOG_ERROR(Log(), "Invalid config, fail to parse JSON string in RemoteConfig");
    return;
  }
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> allowList;
  std::optional<std::vector<std::string>> denyList;
  if (parsed.is_object()) {
    try {
      if (auto it = parsed.find("mode"); it != parsed.end()) {
        mode = it->get<std::string>();
      }
      if (auto it = parsed.find(kAllowList); it != parsed.end()) {
        allowList = it->get<std::vector<std::string>>();
      }
      if (auto it = parsed.find(kDenyList); it != parsed.end()) {
        denyList = it->get<std::vector<std::string>>();
      }
    } catch (const nlohmann::json::exception&) {
      QUELT_LOG_ERROR(Log(), "Invalid config, fail to parse key-value pair in JSON config");
      return;
    }
  }
  if (!mode) {
    QUELT_LOG_ERROR(Log(), "Invalid config, don't contains required mode");
    return;
  }
  if (*mode != kAllowList && *mode != kDenyList) {
    QUELT_LOG_ERROR(Log(), "Invalid config, the value mode is not supported");
    return;
  }
  m_mode = quelt::PlatformString(*mode);
  if (allowList) {
    m_allowList.assign(allowList->begin(), allowList->end());
  }
  if (denyList) {
    m_denyList.assign(denyList->begin(), denyList->end());
  }
}

quelt::PlatformString WebAppExtensionConfig::GetMode() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_mode;
}

std::vector<quelt::PlatformString> WebAppExtensionConfig::GetAllowList() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_allowList;
}

std::vector<quelt::PlatformString> WebAppExtensionConfig::GetDenyList() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_denyList;
}

}  // namespace telemetry
