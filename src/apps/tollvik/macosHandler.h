// The current handler: the daemon's TOML settings files.
//
// Files (built-in paths, through quelt::FixedPath):
//  - "/etc/quillane/kv7orsk/config/config.ini": tables "Log" (main log) and "SessionLog"
//    (session log), each with "LogLevel" (text: Error, Warn, Info, Debug or Trace),
//    "MaxFileSize" (maxLogSize, MB), "MaxTraceLogSize" (MB) and "MaxNumFiles" (maxLogFiles).
//    The tool never creates it: while it is missing or does not parse, reads give the defaults
//    and every change fails with FileUnavailable.
//  - "/etc/quillane/kv7orsk/vasq/vasq.ini": the root key "Disabled" (the feature's local
//    disablement) and, per event, "<entity>.<event>.Disabled". A change creates the file (0644)
//    and its folders (0755) when they are missing; one that exists but does not parse is
//    FileUnavailable and stays as it is.
// A change replaces one key and keeps every other key and value of the document; comments and
// layout are not kept (the file is written by the TOML library's formatter).
//
// Defaults and limits:       main log   session log   minimum   maximum
//   level                    Info       Error
//   maxLogSize (MB)          1          1             1         50
//   maxTraceLogSize (MB)     10         5             1         50
//   maxLogFiles              10         5             1         30
//
// Log collection runs the install folder's "collectLogs.sh" with /bin/bash (no shell command
// line), and only while the script and every folder above it belong to root and nobody else may
// write them; otherwise it says why in one line on standard error. The script's output goes to
// standard error too.
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string>

#include "base/platformString.h"
#include "handler.h"
#include "settingsFile.h"

namespace tollvik {

class MacosHandler : public Handler {
 public:
  TlmLogLevel GetDefaultLogLevel(bool session) const override;
  LogConfigRange GetMaxLogSizeConfig(bool session) const override;
  LogConfigRange GetMaxTraceLogSizeConfig(bool session) const override;
  LogConfigRange GetMaxLogFilesConfig(bool session) const override;
  TlmLogLevel GetLogLevel(bool session) const override;
  // FileUnavailable when config.ini is missing or does not parse, InvalidValue for a level
  // outside 0 to 4.
  TollvikStatus SetLogLevel(TlmLogLevel level, bool session) const override;
  void CollectLog() const override;
  TollvikStatus SetLocalDisablement(TlmDisablementState state) const override;
  TlmDisablementState GetLocalDisablement() const override;
  // Not supported: NotSupported, and an empty text.
  TollvikStatus SetVasqManagementMode(const std::string& mode) const override;
  std::string GetVasqManagementMode() const override;
  TollvikStatus SetEventDisabled(const std::string& entity, const std::string& event,
                                 bool disabled) const override;

  TollvikStatus SetMaxLogSize(int value, bool session) const override;
  TollvikStatus SetMaxTraceLogSize(int value, bool session) const override;
  TollvikStatus SetMaxLogFiles(int value, bool session) const override;
  std::string GetConfigPath() const override;

  virtual std::string GetVasqConfigPath() const;
  // vasq.ini, none when it is missing or does not parse.
  virtual std::optional<toml::table> ParseVasqConfigFile() const;
  // Makes sure vasq.ini can be written: the file, or else its folder, is made here (0755, with
  // every missing folder above it); the file itself is made by the first change. Success, or
  // FileSystemError when the file system refuses.
  TollvikStatus GetOrCreateVasqConfig() const;

  // The install folder's log collection script.
  static std::string GetCollectLogScriptPath();
};

namespace MacosHandlerPrivate {

// The TOML document of a settings file (settingsFile.h rule 1), none when it is missing,
// refused or does not parse.
std::optional<toml::table> ParseConfigFile(const std::string& path);
// The document of a TOML text, none when it does not parse.
std::optional<toml::table> ParseConfigText(const std::string& text);
// The document as the TOML library's formatter writes it.
std::string FormatConfig(const toml::table& document);

// "Error", "Warn", "Info", "Debug" or "Trace" in any letter case.
std::optional<TlmLogLevel> StringToLogLevel(quelt::PlatformString& text);

// Sets `key` in the table `table` of the file at `path` (an entry `table` that is not a table
// is replaced by a new table holding only `key`). FileUnavailable when the file is missing or
// does not parse; otherwise the result of the replacement.
template <typename T>
TollvikStatus SetLogConfiguration(const std::string& path, const std::string& table,
                                  const std::string& key, const T& value);

extern template TollvikStatus SetLogConfiguration<std::string>(const std::string&,
                                                               const std::string&,
                                                               const std::string&,
                                                               const std::string&);
extern template TollvikStatus SetLogConfiguration<int>(const std::string&, const std::string&,
                                                       const std::string&, const int&);

}  // namespace MacosHandlerPrivate

}  // namespace tollvik
