#include "macosHandler.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <type_traits>

#include "base/fixedPath.h"
#include "rootOnlyFile.h"
#include "commandRunner/commandRunner.h"

namespace tollvik {

namespace {

constexpr std::string_view kConfigPath = "/etc/quillane/kv7orsk/config/config.ini";
constexpr std::string_view kVasqConfigPath = "/etc/quillane/kv7orsk/vasq/vasq.ini";
constexpr std::string_view kCollectLogScriptPath =
    "/Library/Application Support/Quillane/Sorrelhaven/kv7orsk/collectLogs.sh";
constexpr const char* kShell = "/bin/bash";
// Packing a machine's logs may take a while; a script that hangs must not keep the tool forever.
constexpr std::chrono::minutes kCollectLogTimeout{15};

constexpr LogConfigRange kMaxLogSizeRange{1, 1, 50};
constexpr LogConfigRange kMaxTraceLogSizeRange{10, 1, 50};
constexpr LogConfigRange kSessionMaxTraceLogSizeRange{5, 1, 50};
constexpr LogConfigRange kMaxLogFilesRange{10, 1, 30};
constexpr LogConfigRange kSessionMaxLogFilesRange{5, 1, 30};

const char* LogTable(bool session) { return session ? "SessionLog" : "Log"; }

toml::table* TableEntry(toml::table& parent, const std::string& name) {
  toml::node* node = parent.get(name);
  return node ? node->as_table() : nullptr;
}

// One change of a TOML file: `edit` changes the parsed document or gives the status that ends
// the change.
template <typename Edit>
TollvikStatus ChangeConfigFile(const std::string& path, MissingFile missing, Edit edit) {
  return ChangeSettingsFile(
      path, missing,
      [&edit](const std::optional<std::string>& content)
          -> quelt::expected<std::string, TollvikStatus> {
        std::optional<toml::table> document =
            content ? MacosHandlerPrivate::ParseConfigText(*content) : toml::table{};
        if (!document) {
          return quelt::unexpected(TollvikStatus::FileUnavailable);
        }
        if (TollvikStatus status = edit(*document); status != TollvikStatus::Success) {
          return quelt::unexpected(status);
        }
        return MacosHandlerPrivate::FormatConfig(*document);
      });
}

}  // namespace

namespace MacosHandlerPrivate {

std::optional<toml::table> ParseConfigText(const std::string& text) {
  try {
    return toml::parse(std::string_view(text));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::optional<toml::table> ParseConfigFile(const std::string& path) {
  const std::optional<std::string> text = ReadSettingsFile(path);
  if (!text) {
    return std::nullopt;
  }
  return ParseConfigText(*text);
}

std::string FormatConfig(const toml::table& document) {
  std::ostringstream out;
  out << toml::toml_formatter(document);
  std::string text = std::move(out).str();
  // A text file ends with its line's end; the formatter leaves the last line open.
  if (!text.empty() && text.back() != '\n') {
    text.push_back('\n');
  }
  return text;
}

std::optional<TlmLogLevel> StringToLogLevel(quelt::PlatformString& text) {
  for (size_t level = 0; level < kLogLevelNames.size(); ++level) {
    if (quelt::PlatformStringCaseInsensitiveEquals(text, kLogLevelNames[level])) {
      return static_cast<TlmLogLevel>(level);
    }
  }
  return std::nullopt;
}

template <typename T>
TollvikStatus SetLogConfiguration(const std::string& path, const std::string& table,
                                  const std::string& key, const T& value) {
  return ChangeConfigFile(path, MissingFile::Fail, [&](toml::table& document) {
    auto node = [&value] {
      if constexpr (std::is_same_v<T, int>) {
        return static_cast<int64_t>(value);
      } else {
        return value;
      }
    }();
    if (toml::table* entry = TableEntry(document, table)) {
      entry->insert_or_assign(key, node);
    } else {
      document.insert_or_assign(table, toml::table{{key, node}});
    }
    return TollvikStatus::Success;
  });
}

template TollvikStatus SetLogConfiguration<std::string>(const std::string&, const std::string&,
                                                        const std::string&, const std::string&);
template TollvikStatus SetLogConfiguration<int>(const std::string&, const std::string&,
                                                const std::string&, const int&);

}  // namespace MacosHandlerPrivate

TlmLogLevel MacosHandler::GetDefaultLogLevel(bool session) const {
  return session ? kLogLevelError : kLogLevelInfo;
}

LogConfigRange MacosHandler::GetMaxLogSizeConfig(bool) const { return kMaxLogSizeRange; }

LogConfigRange MacosHandler::GetMaxTraceLogSizeConfig(bool session) const {
  return session ? kSessionMaxTraceLogSizeRange : kMaxTraceLogSizeRange;
}

LogConfigRange MacosHandler::GetMaxLogFilesConfig(bool session) const {
  return session ? kSessionMaxLogFilesRange : kMaxLogFilesRange;
}

TlmLogLevel MacosHandler::GetLogLevel(bool session) const {
  std::optional<toml::table> document = MacosHandlerPrivate::ParseConfigFile(GetConfigPath());
  toml::table* table = document ? TableEntry(*document, LogTable(session)) : nullptr;
  const toml::node* node = table ? table->get("LogLevel") : nullptr;
  if (const toml::value<std::string>* name = node ? node->as_string() : nullptr) {
    quelt::PlatformString text(name->get());
    if (auto level = MacosHandlerPrivate::StringToLogLevel(text)) {
      return *level;
    }
  }
  return GetDefaultLogLevel(session);
}

TollvikStatus MacosHandler::SetLogLevel(TlmLogLevel level, bool session) const {
  return ChangeConfigFile(GetConfigPath(), MissingFile::Fail, [&](toml::table& document) {
    if (level < 0 || level >= static_cast<int>(kLogLevelNames.size())) {
      return TollvikStatus::InvalidValue;
    }
    const std::string name = kLogLevelNames[static_cast<size_t>(level)];
    if (toml::table* entry = TableEntry(document, LogTable(session))) {
      entry->insert_or_assign("LogLevel", name);
    } else {
      document.insert_or_assign(LogTable(session), toml::table{{"LogLevel", name}});
    }
    return TollvikStatus::Success;
  });
}

TollvikStatus MacosHandler::SetMaxLogSize(int value, bool session) const {
  return MacosHandlerPrivate::SetLogConfiguration(GetConfigPath(), LogTable(session),
                                                  "MaxFileSize", value);
}

TollvikStatus MacosHandler::SetMaxTraceLogSize(int value, bool session) const {
  return MacosHandlerPrivate::SetLogConfiguration(GetConfigPath(), LogTable(session),
                                                  "MaxTraceLogSize", value);
}

TollvikStatus MacosHandler::SetMaxLogFiles(int value, bool session) const {
  return MacosHandlerPrivate::SetLogConfiguration(GetConfigPath(), LogTable(session),
                                                  "MaxNumFiles", value);
}

std::string MacosHandler::GetConfigPath() const { return quelt::FixedPath(kConfigPath); }

std::string MacosHandler::GetVasqConfigPath() const { return quelt::FixedPath(kVasqConfigPath); }

std::string MacosHandler::GetCollectLogScriptPath() {
  return quelt::FixedPath(kCollectLogScriptPath);
}

std::optional<toml::table> MacosHandler::ParseVasqConfigFile() const {
  return MacosHandlerPrivate::ParseConfigFile(GetVasqConfigPath());
}

TollvikStatus MacosHandler::GetOrCreateVasqConfig() const {
  return MakeFolderOf(GetVasqConfigPath());
}

TollvikStatus MacosHandler::SetLocalDisablement(TlmDisablementState state) const {
  if (TollvikStatus status = GetOrCreateVasqConfig(); status != TollvikStatus::Success) {
    return status;
  }
  return ChangeConfigFile(GetVasqConfigPath(), MissingFile::Allow, [state](toml::table& document) {
    document.insert_or_assign("Disabled", state == TlmDisablementState::Disabled);
    return TollvikStatus::Success;
  });
}

TlmDisablementState MacosHandler::GetLocalDisablement() const {
  const std::optional<toml::table> document = ParseVasqConfigFile();
  const toml::node* value = document ? document->get("Disabled") : nullptr;
  if (value == nullptr) {
    return TlmDisablementState::NotConfigured;
  }
  if (const auto* flag = value->as_boolean()) {
    return flag->get() ? TlmDisablementState::Disabled : TlmDisablementState::Enabled;
  }
  if (const auto* number = value->as_integer()) {
    return number->get() != 0 ? TlmDisablementState::Disabled : TlmDisablementState::Enabled;
  }
  return TlmDisablementState::NotConfigured;
}

TollvikStatus MacosHandler::SetVasqManagementMode(const std::string&) const {
  return TollvikStatus::NotSupported;
}

std::string MacosHandler::GetVasqManagementMode() const { return {}; }

TollvikStatus MacosHandler::SetEventDisabled(const std::string& entity, const std::string& event,
                                             bool disabled) const {
  if (TollvikStatus status = GetOrCreateVasqConfig(); status != TollvikStatus::Success) {
    return status;
  }
  return ChangeConfigFile(GetVasqConfigPath(), MissingFile::Allow, [&](toml::table& document) {
    toml::table* entityTable = TableEntry(document, entity);
    toml::table* eventTable = entityTable ? TableEntry(*entityTable, event) : nullptr;
    if (eventTable != nullptr) {
      eventTable->insert_or_assign("Disabled", disabled);
    } else if (entityTable != nullptr) {
      entityTable->insert_or_assign(event, toml::table{{"Disabled", disabled}});
    } else {
      document.insert_or_assign(entity, toml::table{{event, toml::table{{"Disabled", disabled}}}});
    }
    return TollvikStatus::Success;
  });
}

void MacosHandler::CollectLog() const {
  const std::string script = GetCollectLogScriptPath();
  if (RootOnlyFault fault = CheckRootOnlyFile(script); fault != RootOnlyFault::None) {
    std::fprintf(stderr, "Not running the log collection script %s: %s\n", script.c_str(),
                 DescribeRootOnlyFault(fault));
    return;
  }
  // The script talks to the administrator on standard error, as it would had its output been
  // sent there, as it goes: it may run for minutes. Its exit status is its own business.
  (void)telemetry::CommandRunner::Stream({kShell, script}, kCollectLogTimeout,
                                         [](std::string_view piece) {
                                           std::fwrite(piece.data(), 1, piece.size(), stderr);
                                           std::fflush(stderr);
                                         });
}

}  // namespace tollvik
