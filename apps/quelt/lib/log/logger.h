// Named loggers.
//
// A quelt::log::Logger has a name, a level (initially Info), a flush level
// (initially Disabled) and an ordered list of sinks. Its level operations
// (Panic, Error, Warn, Info, Debug, Trace, and Log with a level argument)
// format a message with {fmt} replacement fields ("{}", processed at run
// time), stamp it with the wall-clock time, the kernel's thread id and the
// source location, and hand it to every sink whose level it passes.
//
// Contract:
//  1. A call below the effective level costs one atomic load: nothing is
//     formatted or allocated and no clock is read. The effective level is
//     the level while the logger has sinks and Disabled while it has none, so
//     a logger without sinks writes nothing. Call sites that build costly
//     arguments test IsEnabled first; the QUELT_LOG_* macros do.
//  2. Text is formatted into a buffer with 500 characters of inline storage:
//     shorter messages allocate nothing. Longer ones are delivered whole.
//  3. Logging never throws and never ends the process. A format string that
//     does not match its arguments delivers the format string itself marked
//     "[format error: ...]"; an exception from a sink is caught, and the
//     other sinks still get the message. Each such failure is counted
//     (GetFailureCount).
//  4. Any number of threads may log through one logger at once; sinks are
//     called concurrently, under the sink list lock held shared. AddSink,
//     RemoveSink and ClearSinks take it exclusively and so wait for calls in
//     flight; a sink must not change the sink list of the logger calling it.
//  5. When the flush level passes a message, every sink is flushed after it,
//     whether or not that sink took the message.
//
// Logger groups keep a logger's level and sinks in step with a configuration
// and mark membership in the logger's group membership count.
#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "base/platformString.h"
#include "log/level.h"
#include "log/message.h"
#include "log/sink.h"
#include "log/sourceLocation.h"

namespace quelt::log {

class Logger;

// A new logger with level Info, flush level Disabled, the sinks in the given
// order (each once) and the effective level that follows from them.
std::shared_ptr<Logger> CreateLogger(PlatformString name,
                                     std::vector<std::shared_ptr<Sink>> sinks = {});

class Logger {
  struct PrivateTag {};
  friend std::shared_ptr<Logger> CreateLogger(PlatformString name,
                                              std::vector<std::shared_ptr<Sink>> sinks);

 public:
  // Use CreateLogger.
  Logger(PrivateTag, PlatformString name, std::vector<std::shared_ptr<Sink>> sinks);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const PlatformString& GetName() const noexcept { return m_name; }

  Level GetLevel() const noexcept { return m_level.load(std::memory_order_relaxed); }
  Level GetEffectiveLevel() const noexcept {
    return m_effectiveLevel.load(std::memory_order_relaxed);
  }
  Level GetFlushLevel() const noexcept { return m_flushLevel.load(std::memory_order_relaxed); }
  bool IsEnabled(Level level) const noexcept { return LevelPasses(GetEffectiveLevel(), level); }

  void SetLevel(Level level);
  void SetFlushLevel(Level level) noexcept;

  // Appends the sink unless it is already there (or null).
  void AddSink(std::shared_ptr<Sink> sink);
  // Removes every entry of the sink, keeping the order of the others.
  void RemoveSink(const std::shared_ptr<Sink>& sink);
  void ClearSinks();
  std::vector<std::shared_ptr<Sink>> GetSinks() const;

  // Additions to a logger group not yet matched by removals; kept by groups.
  std::atomic<std::uint64_t>& GroupMembershipCount() noexcept { return m_groupMembership; }

  // Format errors and sink exceptions swallowed so far.
  std::uint64_t GetFailureCount() const noexcept {
    return m_failures.load(std::memory_order_relaxed);
  }

  template <typename... Args>
  void Panic(const SourceLocation& location, std::string_view format, Args&&... args) noexcept {
    LogAt(Level::Panic, location, format, args...);
  }
  template <typename... Args>
  void Error(const SourceLocation& location, std::string_view format, Args&&... args) noexcept {
    LogAt(Level::Error, location, format, args...);
  }
  template <typename... Args>
  void Warn(const SourceLocation& location, std::string_view format, Args&&... args) noexcept {
    LogAt(Level::Warn, location, format, args...);
  }
  template <typename... Args>
  void Info(const SourceLocation& location, std::string_view format, Args&&... args) noexcept {
    LogAt(Level::Info, location, format, args...);
  }
  template <typename... Args>
  void Debug(const SourceLocation& location, std::string_view format, Args&&... args) noexcept {
    LogAt(Level::Debug, location, format, args...);
  }
  template <typename... Args>
  void Trace(const SourceLocation& location, std::string_view format, Args&&... args) noexcept {
    LogAt(Level::Trace, location, format, args...);
  }
  // Logs at `level` without a source location.
  template <typename... Args>
  void Log(Level level, std::string_view format, Args&&... args) noexcept {
    LogAt(level, SourceLocation{}, format, args...);
  }

  // Delivers text that is already formatted to the sinks, without testing
  // the logger's levels (the callers did). `text` holds `size` code units of
  // `encoding`.
  void SinkLog(Level level, const SourceLocation& location, MessageEncoding encoding,
               const void* text, std::uint64_t size) noexcept;

 private:
  template <typename... Args>
  void LogAt(Level level, const SourceLocation& location, std::string_view format,
             Args&... args) noexcept {
    if (!IsEnabled(level)) {
      return;
    }
    FormatAndLog(level, location, format, fmt::make_format_args(args...));
  }

  void FormatAndLog(Level level, const SourceLocation& location, std::string_view format,
                    fmt::format_args args) noexcept;
  void RecomputeEffectiveLevel();

  const PlatformString m_name;
  std::atomic<Level> m_level{Level::Info};
  std::atomic<Level> m_effectiveLevel{Level::Disabled};
  std::atomic<Level> m_flushLevel{Level::Disabled};
  std::atomic<std::uint64_t> m_groupMembership{0};
  std::atomic<std::uint64_t> m_failures{0};

  mutable std::shared_mutex m_sinkMutex;
  std::vector<std::shared_ptr<Sink>> m_sinks;  // guarded by m_sinkMutex
  // Serialises recomputations of the effective level, so that the last one
  // always sees the latest level and sink list.
  std::mutex m_recomputeMutex;
};

// Wall-clock time in microseconds since the Unix epoch.
std::uint64_t PlatformGetTimestamp() noexcept;

// The kernel's id of the calling thread (gettid).
std::uint64_t PlatformGetCurrentThreadId() noexcept;

using SystemClockMicroseconds =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// A timestamp of PlatformGetTimestamp as a system-clock time point.
SystemClockMicroseconds PlatformTimestampToSystemClock(std::uint64_t timestamp) noexcept;

}  // namespace quelt::log

// Log calls that capture the caller's location and test the level before
// they evaluate their arguments. `logger` is a (possibly empty) shared or
// plain pointer to a Logger.
#define QUELT_LOG_AT(logger, level, method, ...)                     \
  do {                                                               \
    if (const auto& quelt_log_logger_ = (logger);                    \
        quelt_log_logger_ && quelt_log_logger_->IsEnabled(level)) {  \
      quelt_log_logger_->method(QUELT_SOURCE_LOCATION, __VA_ARGS__); \
    }                                                                \
  } while (false)

#define QUELT_LOG_PANIC(logger, ...) \
  QUELT_LOG_AT(logger, ::quelt::log::Level::Panic, Panic, __VA_ARGS__)
#define QUELT_LOG_ERROR(logger, ...) \
  QUELT_LOG_AT(logger, ::quelt::log::Level::Error, Error, __VA_ARGS__)
#define QUELT_LOG_WARN(logger, ...) \
  QUELT_LOG_AT(logger, ::quelt::log::Level::Warn, Warn, __VA_ARGS__)
#define QUELT_LOG_INFO(logger, ...) \
  QUELT_LOG_AT(logger, ::quelt::log::Level::Info, Info, __VA_ARGS__)
#define QUELT_LOG_DEBUG(logger, ...) \
  QUELT_LOG_AT(logger, ::quelt::log::Level::Debug, Debug, __VA_ARGS__)
#define QUELT_LOG_TRACE(logger, ...) \
  QUELT_LOG_AT(logger, ::quelt::log::Level::Trace, Trace, __VA_ARGS__)
