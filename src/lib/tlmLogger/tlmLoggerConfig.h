// The logging options of the log manager.
//
// Daemon-mode keys begin with "Log/", those of the per-user session agent
// with "SessionLog/". Sizes are in megabytes and ages in days unless the
// name says seconds ("...Test"). Every option is read through the log
// manager's option storage, which gives the default for a missing or
// unusable value and clamps a number to its bounds.
#pragma once

#include "config/optionStorage.h"

namespace telemetry::tlmLoggerConfig {

using quelt::config::options::DeclareOption;

// A base name goes into file names: one with "/" or ".." reads as the default.
quelt::config::options::ValidatorResult ValidateLogFileName(const quelt::config::Value& value);

// Daemon mode.
inline constexpr DeclareOption<const char*> LogFolder{"Log/FolderName", ""};
inline constexpr DeclareOption<const char*> LogFilename{"Log/LogName", "kv7orsk", {}, {},
                                                        &ValidateLogFileName};
inline constexpr DeclareOption<const char*> LogLevel{"Log/LogLevel", "info"};
inline constexpr DeclareOption<const char*> ConsoleLogLevel{"Log/ConsoleLogLevel", "info"};
inline constexpr DeclareOption<int> MaxInfoFileSize{"Log/MaxFileSize", 1};
inline constexpr DeclareOption<int> MaxDbgFileSize{"Log/MaxTraceLogSize", 10};
inline constexpr DeclareOption<int> MaxNumFiles{"Log/MaxNumFiles", 10};
inline constexpr DeclareOption<int> MaxFileAge{"Log/MaxFileAge", 365};
inline constexpr DeclareOption<int> MaxFileAgeTest{"Log/MaxFileAgeTest", 0};
inline constexpr DeclareOption<bool> UseLatestFile{"Log/UseLatestFile", false};

// Session mode (the agent), and the daemon's keeping of the shared folder.
inline constexpr DeclareOption<const char*> SessionLogFolder{"SessionLog/FolderName", ""};
inline constexpr DeclareOption<const char*> SessionLogFilename{
    "SessionLog/LogName", "kv7orsku", {}, {}, &ValidateLogFileName};
inline constexpr DeclareOption<const char*> SessionLogLevel{"SessionLog/LogLevel", "error"};
inline constexpr DeclareOption<const char*> SessionConsoleLogLevel{"SessionLog/ConsoleLogLevel",
                                                                   "error"};
inline constexpr DeclareOption<int> SessionMaxInfoFileSize{"SessionLog/MaxFileSize", 1, 1, 50};
inline constexpr DeclareOption<int> SessionMaxDbgFileSize{"SessionLog/MaxTraceLogSize", 5, 1,
                                                          50};
inline constexpr DeclareOption<int> SessionMaxNumFiles{"SessionLog/MaxNumFiles", 5, 1, 30};
inline constexpr DeclareOption<int> SessionMaxFileAge{"SessionLog/MaxFileAge", 30};
inline constexpr DeclareOption<int> SessionMaxFileAgeTest{"SessionLog/MaxFileAgeTest", 0};
inline constexpr DeclareOption<bool> SessionUseLatestFile{"SessionLog/UseLatestFile", false};

// Daemon mode only.
inline constexpr DeclareOption<bool> SessionLogEnabled{"SessionLog/Enabled", true};
inline constexpr DeclareOption<int> SessionUserCountTest{"SessionLog/UserCountTest", 0};

}  // namespace telemetry::tlmLoggerConfig
