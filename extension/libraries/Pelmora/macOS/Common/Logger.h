// The module's one logger. Every part of the module logs through it: to the unified log under
// the module's subsystem, or, while a host has installed a collector, to that collector only.
//
// Contract:
//  1. Levels are numbers 0 to 5 (verbose, debug, info, warning, error, critical); the number
//     crosses the module's boundary unchanged. In the unified log 0 and 1 are written with the
//     debug type, 2 with info, 3 to 5 with error, anything above 5 with the default type.
//  2. registerLogs stores the collector (replacing any earlier one) and calls it at once, on the
//     caller's thread, with 1, the module's subsystem and "Successfully registered logs
//     collector.". unregisterLogsCollector clears it and writes "Successfully unregistered logs
//     collector." to the unified log, never to the collector just removed.
//  3. log(level, message) goes to the collector when one is installed, else to the unified log
//     under the module's subsystem and the empty category. logNative always goes to the unified
//     log, under the subsystem and category given.
//  4. What a collector receives is valid UTF-8 (ill-formed bytes become U+FFFD) and lives only
//     during the call. The collector is called on the logging thread, from many threads at once,
//     and is trusted to return.
//  5. The fronts format printf-style; "%@" is accepted for a C text. A message that embeds
//     outside text (a path, a line of a report) is logged as finished text through `log`, never
//     used as a format.
//  6. No lock: the collector slot is one atomic pointer; a message logged while it changes goes
//     to the old or the new destination. Never throws.
#pragma once

#include <stdarg.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Common/Pelmora.h"

namespace Pelmora {

enum class LogLevel : uint32_t {
  verbose = 0,
  debug = 1,
  info = 2,
  warning = 3,
  error = 4,
  critical = 5,
};

// The level of a number; none for 6 and above.
std::optional<LogLevel> toLogLevel(uint32_t number);

// The message of a printf-style format ("%@" taken as "%s") and its arguments.
std::string formatMessage(const char* format, va_list arguments);

class Logger {
 public:
  static constexpr const char* libPelmoraSubsystem = "com.kv7.libPelmora.dylib";

  static Logger& shared();

  void registerLogs(logs_collector_t collector);
  void unregisterLogsCollector();

  void log(uint32_t level, std::string_view message);
  void log(LogLevel level, std::string_view message) {
    log(static_cast<uint32_t>(level), message);
  }
  void logNative(uint32_t level, std::string_view subsystem, std::string_view category,
                 std::string_view message);

  static void logVerbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void logCritical(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // The same with an argument list gathered by the caller.
  static void logErrorV(const char* format, va_list arguments);
  static void logInfoV(const char* format, va_list arguments);
  static void logDebugV(const char* format, va_list arguments);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger() = default;
  ~Logger() = default;

  std::atomic<logs_collector_t> m_collector{nullptr};
};

}  // namespace Pelmora
