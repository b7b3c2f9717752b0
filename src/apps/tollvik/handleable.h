// What the tool's commands ask of the settings: the one interface the command layer sees.
//
// The log operations take a session flag: false selects the daemon's main log, true its per-user
// session log. Log-limit names are "maxLogSize" (MB), "maxTraceLogSize" (MB) and "maxLogFiles"
// (number of historical files). Every changing operation returns a TollvikStatus; a failed one
// leaves the files as they were.
//
// Implementations are used from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "orskApi/orskApi.h"

namespace tollvik {

// The result of every changing operation.
enum class TollvikStatus : int32_t {
  Success = 0,
  NotSupported = 1,
  // The settings file is missing, cannot be read or does not parse.
  FileUnavailable = 2,
  // An invalid value, or content of the file that is not as expected.
  InvalidValue = 3,
  // The file system refused a change: a folder, the lock, the temporary file, its write or
  // rename.
  FileSystemError = 5,
};

// TlmLogLevel (shared with the client library): 0 Error, 1 Warn, 2 Info, 3 Debug, 4 Trace.
inline constexpr TlmLogLevel kLogLevelError = 0;
inline constexpr TlmLogLevel kLogLevelWarn = 1;
inline constexpr TlmLogLevel kLogLevelInfo = 2;
inline constexpr TlmLogLevel kLogLevelDebug = 3;
inline constexpr TlmLogLevel kLogLevelTrace = 4;
// The levels' names as the tool and the settings file write them, by level.
inline constexpr std::array<const char*, 5> kLogLevelNames = {"Error", "Warn", "Info", "Debug",
                                                              "Trace"};

enum class TlmDisablementState : int32_t {
  NotConfigured = 0,
  Disabled = 1,
  Enabled = 2,
};

// The limits of one log setting.
struct LogConfigRange {
  int32_t defaultValue = 0;
  int32_t minimum = 0;
  int32_t maximum = 0;

  friend bool operator==(const LogConfigRange&, const LogConfigRange&) = default;
};

inline constexpr const char* kMaxLogSize = "maxLogSize";
inline constexpr const char* kMaxTraceLogSize = "maxTraceLogSize";
inline constexpr const char* kMaxLogFiles = "maxLogFiles";

class Handleable {
 public:
  virtual TlmLogLevel GetDefaultLogLevel(bool session) const = 0;
  virtual LogConfigRange GetMaxLogSizeConfig(bool session) const = 0;
  virtual LogConfigRange GetMaxTraceLogSizeConfig(bool session) const = 0;
  virtual LogConfigRange GetMaxLogFilesConfig(bool session) const = 0;
  virtual TlmLogLevel GetLogLevel(bool session) const = 0;
  virtual TollvikStatus SetLogLevel(TlmLogLevel level, bool session) const = 0;
  virtual TollvikStatus SetLogConfig(const std::string& name, int value, bool session) const = 0;
  virtual TollvikStatus ResetLogLevel(bool session) const = 0;
  virtual TollvikStatus ResetLogConfig(const std::string& name, bool session) const = 0;
  virtual TollvikStatus ResetAllSettings(bool session) = 0;
  virtual void CollectLog() const = 0;
  virtual std::optional<LogConfigRange> GetConfigWithType(const std::string& name,
                                                          bool session) const = 0;
  virtual TollvikStatus SetLocalDisablement(TlmDisablementState state) const = 0;
  virtual TlmDisablementState GetLocalDisablement() const = 0;
  virtual TollvikStatus SetVasqManagementMode(const std::string& mode) const = 0;
  virtual std::string GetVasqManagementMode() const = 0;
  virtual TollvikStatus SetEventDisabled(const std::string& entity, const std::string& event,
                                         bool disabled) const = 0;
  virtual ~Handleable() = default;
};

}  // namespace tollvik
