// The settings handlers behind the command layer.
//
// `Handler` is the base of the two handlers, each over its own settings file: `MacosHandler`
// (the daemon's "config.ini" and "vasq.ini", macosHandler.h) and `LegacyMacosHandler` (the
// legacy product's "appsettings.json", legacyMacosHandler.h). It implements once, over each
// handler's own setters and limits, the operations that only combine them: setting and
// resetting a limit by its name, resetting the level, and resetting everything.
//
// `HandlerFactory` is the front the tool uses. Changes of log settings go to both handlers:
// first to the current handler with the caller's session flag, then to the legacy handler with
// the flag false whatever the caller asked (the legacy product has one log), and the current
// handler's status is the result; the legacy handler's is not reported. Everything else goes to
// the current handler alone.
//
// Every operation reads its file afresh and, when it changes something, replaces the file
// before it returns (settingsFile.h); no state is kept between operations. One thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "handleable.h"

namespace tollvik {

class Handler : public Handleable {
 public:
  // Set the named limit; these write whatever integer they get (the command layer checks the
  // range).
  virtual TollvikStatus SetMaxLogSize(int value, bool session) const = 0;
  virtual TollvikStatus SetMaxTraceLogSize(int value, bool session) const = 0;
  virtual TollvikStatus SetMaxLogFiles(int value, bool session) const = 0;
  // The handler's settings file.
  virtual std::string GetConfigPath() const = 0;

  // The setter of the named limit; InvalidValue for another name.
  TollvikStatus SetLogConfig(const std::string& name, int value, bool session) const override;
  // SetLogLevel with the default level.
  TollvikStatus ResetLogLevel(bool session) const override;
  // The named limit's setter with its default; InvalidValue for another name.
  TollvikStatus ResetLogConfig(const std::string& name, bool session) const override;
  std::optional<LogConfigRange> GetConfigWithType(const std::string& name,
                                                  bool session) const override;
  // The level and then the three limits, each reset to its default; the first failure ends it.
  TollvikStatus ResetAllSettings(bool session) override;
};

class HandlerFactory : public Handleable {
 public:
  // The current handler and the legacy handler with its restart on.
  HandlerFactory();
  // Either may be empty (a missing legacy handler is passed over; the current one must exist
  // for the operations routed to it).
  HandlerFactory(std::unique_ptr<Handler> current, std::unique_ptr<Handler> legacy);
  ~HandlerFactory() override;

  TlmLogLevel GetDefaultLogLevel(bool session) const override;
  LogConfigRange GetMaxLogSizeConfig(bool session) const override;
  LogConfigRange GetMaxTraceLogSizeConfig(bool session) const override;
  LogConfigRange GetMaxLogFilesConfig(bool session) const override;
  TlmLogLevel GetLogLevel(bool session) const override;
  TollvikStatus SetLogLevel(TlmLogLevel level, bool session) const override;
  TollvikStatus SetLogConfig(const std::string& name, int value, bool session) const override;
  TollvikStatus ResetLogLevel(bool session) const override;
  TollvikStatus ResetLogConfig(const std::string& name, bool session) const override;
  TollvikStatus ResetAllSettings(bool session) override;
  void CollectLog() const override;
  std::optional<LogConfigRange> GetConfigWithType(const std::string& name,
                                                  bool session) const override;
  TollvikStatus SetLocalDisablement(TlmDisablementState state) const override;
  TlmDisablementState GetLocalDisablement() const override;
  TollvikStatus SetVasqManagementMode(const std::string& mode) const override;
  std::string GetVasqManagementMode() const override;
  TollvikStatus SetEventDisabled(const std::string& entity, const std::string& event,
                                 bool disabled) const override;

 private:
  // Declared in this order, so the legacy handler is destroyed first.
  std::unique_ptr<Handler> m_current;
  std::unique_ptr<Handler> m_legacy;
};

}  // namespace tollvik
