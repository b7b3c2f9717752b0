#include "legacyMacosHandler.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/fixedPath.h"
#include "detachedRestart.h"
#include "settingsFile.h"

namespace tollvik {

namespace {

using nlohmann::json;

constexpr std::string_view kSettingsPath =
    "/Library/Application Support/Quillane/Vasq/vasq/LegacyVasq.app/Contents/MacOS/"
    "appsettings.json";
constexpr std::string_view kLaunchctlPath = "/bin/launchctl";
constexpr std::string_view kJobPath = "/Library/LaunchDaemons/com.kv7.vasqd.plist";

constexpr std::array<const char*, 5> kLevelNames = {"Error", "Warning", "Information", "Debug",
                                                    "Verbose"};

constexpr LogConfigRange kMaxLogSizeRange{10, 1, 50};
constexpr LogConfigRange kMaxTraceLogSizeRange{10, 1, 50};
constexpr LogConfigRange kMaxLogFilesRange{10, 1, 30};

// The member `name` of `parent` when `parent` is an object that has it.
json* Member(json& parent, const char* name) {
  if (!parent.is_object()) {
    return nullptr;
  }
  auto found = parent.find(name);
  return found == parent.end() ? nullptr : &*found;
}

const json* Member(const json& parent, const char* name) {
  if (!parent.is_object()) {
    return nullptr;
  }
  auto found = parent.find(name);
  return found == parent.end() ? nullptr : &*found;
}

// The document as the file holds it: two spaces of indentation, members sorted, non-ASCII text
// as it is.
quelt::expected<std::string, TollvikStatus> Serialize(const json& document) {
  try {
    return document.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception&) {
    return quelt::unexpected(TollvikStatus::InvalidValue);
  }
}

}  // namespace

namespace LegacyMacosHandlerPrivate {

std::optional<TlmLogLevel> StringToLogLevel(std::string& text) {
  for (size_t level = 0; level < kLevelNames.size(); ++level) {
    if (text == kLevelNames[level]) {
      return static_cast<TlmLogLevel>(level);
    }
  }
  return std::nullopt;
}

std::optional<json> ParseJson(const std::string& text) {
  // Deep nesting is refused while parsing: writing the document back recurses once per level.
  bool tooDeep = false;
  const json::parser_callback_t limit = [&tooDeep](int depth, json::parse_event_t event,
                                                    json&) {
    if (depth > kMaxJsonDepth &&
        (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
      tooDeep = true;
    }
    return !tooDeep;
  };
  json document = json::parse(text, limit, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (document.is_discarded() || tooDeep) {
    return std::nullopt;
  }
  return document;
}

TollvikStatus SetLogConfiguration(const std::string& path, const std::string& key,
                                  int64_t value) {
  return ChangeSettingsFile(
      path, MissingFile::Fail,
      [&](const std::optional<std::string>& content)
          -> quelt::expected<std::string, TollvikStatus> {
        std::optional<json> document = ParseJson(*content);
        if (!document) {
          return quelt::unexpected(TollvikStatus::FileUnavailable);
        }
        json* serilog = Member(*document, "Serilog");
        json* writeTo = serilog ? Member(*serilog, "WriteTo") : nullptr;
        if (writeTo == nullptr || !writeTo->is_array()) {
          return quelt::unexpected(TollvikStatus::InvalidValue);
        }
        bool matched = false;
        for (json& entry : *writeTo) {
          const json* name = Member(entry, "Name");
          json* args = Member(entry, "Args");
          if (name == nullptr || args == nullptr || !name->is_string() || *name != "File") {
            continue;
          }
          if (args->is_null()) {
            *args = json::object();
          }
          // "Args" of another kind is not ours to replace.
          if (!args->is_object()) {
            continue;
          }
          (*args)[key] = value;
          matched = true;
        }
        if (!matched) {
          return quelt::unexpected(TollvikStatus::InvalidValue);
        }
        return Serialize(*document);
      });
}

}  // namespace LegacyMacosHandlerPrivate

TlmLogLevel LegacyMacosHandler::GetDefaultLogLevel(bool) const { return kLogLevelInfo; }

LogConfigRange LegacyMacosHandler::GetMaxLogSizeConfig(bool) const { return kMaxLogSizeRange; }

LogConfigRange LegacyMacosHandler::GetMaxTraceLogSizeConfig(bool) const {
  return kMaxTraceLogSizeRange;
}

LogConfigRange LegacyMacosHandler::GetMaxLogFilesConfig(bool) const { return kMaxLogFilesRange; }

TlmLogLevel LegacyMacosHandler::GetLogLevel(bool session) const {
  const std::optional<std::string> text = ReadSettingsFile(GetConfigPath());
  std::optional<json> document = text ? LegacyMacosHandlerPrivate::ParseJson(*text) : std::nullopt;
  if (!document) {
    return GetDefaultLogLevel(session);
  }
  const json* serilog = Member(*document, "Serilog");
  const json* minimum = serilog ? Member(*serilog, "MinimumLevel") : nullptr;
  const json* level = minimum ? Member(*minimum, "Default") : nullptr;
  if (level == nullptr || !level->is_string()) {
    return GetDefaultLogLevel(session);
  }
  std::string name = level->get<std::string>();
  return LegacyMacosHandlerPrivate::StringToLogLevel(name).value_or(GetDefaultLogLevel(session));
}

TollvikStatus LegacyMacosHandler::SetLogLevel(TlmLogLevel level, bool) const {
  const TollvikStatus status = ChangeSettingsFile(
      GetConfigPath(), MissingFile::Fail,
      [level](const std::optional<std::string>& content)
          -> quelt::expected<std::string, TollvikStatus> {
        std::optional<json> document = LegacyMacosHandlerPrivate::ParseJson(*content);
        if (!document) {
          return quelt::unexpected(TollvikStatus::InvalidValue);
        }
        json* serilog = Member(*document, "Serilog");
        json* minimum = serilog ? Member(*serilog, "MinimumLevel") : nullptr;
        json* current = minimum ? Member(*minimum, "Default") : nullptr;
        if (current == nullptr || level < 0 || level >= static_cast<int>(kLevelNames.size())) {
          return quelt::unexpected(TollvikStatus::InvalidValue);
        }
        *current = kLevelNames[static_cast<size_t>(level)];
        return Serialize(*document);
      });
  if (status == TollvikStatus::Success) {
    ActionAfterSetValue();
  }
  return status;
}

TollvikStatus LegacyMacosHandler::SetMaxLogSize(int value, bool) const {
  const TollvikStatus status = LegacyMacosHandlerPrivate::SetLogConfiguration(
      GetConfigPath(), "fileSizeLimitBytes", static_cast<int64_t>(value) * 1048576);
  if (status == TollvikStatus::Success) {
    ActionAfterSetValue();
  }
  return status;
}

TollvikStatus LegacyMacosHandler::SetMaxTraceLogSize(int, bool) const {
  return TollvikStatus::Success;
}

TollvikStatus LegacyMacosHandler::SetMaxLogFiles(int value, bool) const {
  const TollvikStatus status = LegacyMacosHandlerPrivate::SetLogConfiguration(
      GetConfigPath(), "retainedFileCountLimit", value);
  if (status == TollvikStatus::Success) {
    ActionAfterSetValue();
  }
  return status;
}

TollvikStatus LegacyMacosHandler::ResetAllSettings(bool session) {
  // Each step would restart the daemon: restart once, after the last.
  const bool restart = std::exchange(m_restart, false);
  const TollvikStatus status = Handler::ResetAllSettings(session);
  m_restart = restart;
  if (status != TollvikStatus::Success) {
    return status;
  }
  ActionAfterSetValue();
  return TollvikStatus::Success;
}

std::string LegacyMacosHandler::GetConfigPath() const { return quelt::FixedPath(kSettingsPath); }

void LegacyMacosHandler::ActionAfterSetValue() const {
  if (m_restart) {
    RestartLegacyDaemon();
  }
}

void LegacyMacosHandler::RestartLegacyDaemon() const {
  StartDetachedRestart(quelt::FixedPath(kLaunchctlPath), quelt::FixedPath(kJobPath));
}

}  // namespace tollvik
