// The legacy handler: the log settings of the legacy product, in its JSON settings file
// "/Library/Application Support/Quillane/Vasq/vasq/LegacyVasq.app/Contents/MacOS/appsettings.json"
// (built-in path, through quelt::FixedPath).
//
// The members it reads and writes; everything else in the document is carried over unchanged
// (the members of every object come out sorted by name, two spaces of indentation, non-ASCII
// text unescaped):
//  - "Serilog" / "MinimumLevel" / "Default" (text): the level, named "Error", "Warning",
//    "Information", "Debug" or "Verbose" for TlmLogLevel 0 to 4;
//  - "Serilog" / "WriteTo" (array): in every entry that is an object whose "Name" is exactly
//    "File", its "Args" object gets "fileSizeLimitBytes" (maxLogSize in bytes) and
//    "retainedFileCountLimit" (maxLogFiles). An entry whose "Args" is null gets an object; one
//    whose "Args" is of another kind is passed over.
// The file is read as settingsFile.h says: a link, anything but a regular file, a file above the
// size bound, a file with comments or that is not JSON all count as not parseable, and nothing
// is written. So is a document nested deeper than kMaxJsonDepth.
//
// The product has one log: the session flag is not used. Defaults and limits: level Info;
// maxLogSize 10 (1..50), maxTraceLogSize 10 (1..50), maxLogFiles 10 (1..30). maxTraceLogSize
// has no member in the file: setting it changes nothing and succeeds.
//
// After every successful change the handler restarts the legacy daemon's launchd job
// "/Library/LaunchDaemons/com.kv7.vasqd.plist" with "/bin/launchctl" (both built-in paths),
// detached (detachedRestart.h), while its restart switch is on; a change that fails restarts
// nothing. Resetting all settings changes the file up to four times and restarts once, at the
// end, and only when every step succeeded.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "handler.h"

namespace tollvik {

// Objects and arrays nested deeper than this make a document unreadable.
inline constexpr int kMaxJsonDepth = 256;

class LegacyMacosHandler : public Handler {
 public:
  explicit LegacyMacosHandler(bool restart = true) : m_restart(restart) {}

  TlmLogLevel GetDefaultLogLevel(bool session) const override;
  LogConfigRange GetMaxLogSizeConfig(bool session) const override;
  LogConfigRange GetMaxTraceLogSizeConfig(bool session) const override;
  LogConfigRange GetMaxLogFilesConfig(bool session) const override;
  // The file's level, or the default one when the file or the member is missing or not
  // recognised.
  TlmLogLevel GetLogLevel(bool session) const override;
  // InvalidValue when the file does not parse, "Serilog", "MinimumLevel" or "Default" is
  // missing, or the level is outside 0 to 4.
  TollvikStatus SetLogLevel(TlmLogLevel level, bool session) const override;
  TollvikStatus ResetAllSettings(bool session) override;
  void CollectLog() const override {}
  TollvikStatus SetLocalDisablement(TlmDisablementState) const override {
    return TollvikStatus::NotSupported;
  }
  TlmDisablementState GetLocalDisablement() const override {
    return TlmDisablementState::NotConfigured;
  }
  TollvikStatus SetVasqManagementMode(const std::string&) const override {
    return TollvikStatus::NotSupported;
  }
  std::string GetVasqManagementMode() const override { return {}; }
  TollvikStatus SetEventDisabled(const std::string&, const std::string&, bool) const override {
    return TollvikStatus::NotSupported;
  }

  TollvikStatus SetMaxLogSize(int value, bool session) const override;
  TollvikStatus SetMaxTraceLogSize(int value, bool session) const override;
  TollvikStatus SetMaxLogFiles(int value, bool session) const override;
  std::string GetConfigPath() const override;

  // Restarts the legacy daemon when the restart switch is on.
  void ActionAfterSetValue() const;

 protected:
  // Starts the restart of the legacy daemon's job; tests count the calls instead.
  virtual void RestartLegacyDaemon() const;

 private:
  bool m_restart;
};

namespace LegacyMacosHandlerPrivate {

// The five level names of the file, exactly; any other text is not recognised.
std::optional<TlmLogLevel> StringToLogLevel(std::string& text);

// The document of a JSON text (no comments, at most kMaxJsonDepth deep), none when it does not
// parse.
std::optional<nlohmann::json> ParseJson(const std::string& text);

// Sets `key` to `value` in the "Args" of every "File" entry of "Serilog"/"WriteTo" of the file at
// `path`. FileUnavailable when the file is missing or does not parse, InvalidValue when the
// members are not there or no entry matched (then nothing is written); otherwise the result of
// the replacement.
TollvikStatus SetLogConfiguration(const std::string& path, const std::string& key,
                                  int64_t value);

}  // namespace LegacyMacosHandlerPrivate

}  // namespace tollvik
