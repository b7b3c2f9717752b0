// The process's crash-dump component and its fatal panic.
//
// `Init` declares the "coredump/" options, takes the component logger into the logger group and
// records how a fatal panic ends the process: "coredump/panicWithCoreDump" non-zero (the
// default) aborts with SIGABRT, leaving the crash to the system's crash reporting; 0 exits with
// status 255. Nothing else is set up: no signal handler is installed and no dump file is
// written; the path, file-count and dump-type options are read and kept for the record only.
//
// `Panic` never returns. Before the process ends:
//  1. the message goes, as text (never used as a format), to the panic logger at error level as
//     "Panic: " and the message, and to the component logger at panic level;
//  2. every sink of both loggers is flushed and waited for (a file sink writes what it has
//     queued and flushes its files, at most a couple of seconds), so the reason is in the log
//     files when the process is gone;
//  3. the abort restores the default action of SIGABRT and unblocks it first, so a handler
//     installed by anyone else cannot keep the process alive; the exit is `_exit(255)`, which
//     runs no static destructors while other threads still use them.
// Before `Init`, `Panic` exits with 255 and only the component logger records the message.
//
// Threads: `GetInstance` is safe from any thread. `Init` runs once on the start-up thread,
// before anything can panic. `Panic` may be called from any thread (not from a signal handler,
// and not from inside a log sink); an abort is raised on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

namespace tlmCoreDump {
inline constexpr quelt::config::options::DeclareOption<const char*> CoreFilePath{
    "coredump/filePath", ""};
inline constexpr quelt::config::options::DeclareOption<int> CoreMaxFileCount{
    "coredump/maxFileCount", 5, 0, 20};
// Non-zero: a panic aborts; 0: it exits with status 255.
inline constexpr quelt::config::options::DeclareOption<int> PanicWithCoreDump{
    "coredump/panicWithCoreDump", 1};
inline constexpr quelt::config::options::DeclareOption<int> DumpType{"coredump/miniDumpType", 0};
}  // namespace tlmCoreDump

// The component's logger, "telemetry::TlmCoreDump"; without sinks until `Init` adds it to a
// group.
struct CoreDumpDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class TlmCoreDumpImplPosix {
 public:
  // Keeps the panic switch; path and file count are not used on this platform.
  static TlmStatus InitCoreDump(const quelt::PlatformString& path, int32_t maxFileCount,
                                int32_t panicWithCore);
  // Logs the message, flushes the component logger's sinks and ends the process.
  [[noreturn]] static void Panic(const quelt::PlatformString& message);

  // 0 until `InitCoreDump` runs.
  static std::atomic<int32_t> s_panicWithCore;
};

class TlmCoreDump {
 public:
  static std::shared_ptr<TlmCoreDump> GetInstance();

  // `logger` (the panic logger) may be empty. Returns the status of InitCoreDumpInternal.
  TlmStatus Init(std::shared_ptr<quelt::config::Storage> settings,
                 std::shared_ptr<quelt::log::LoggerGroup> group,
                 std::shared_ptr<quelt::log::Logger> logger);
  TlmStatus InitCoreDumpInternal(const quelt::PlatformString& path, int32_t maxFileCount,
                                 int32_t panicWithCore, uint32_t dumpType);
  // Writes no dump on this platform.
  void CoreDump();
  [[noreturn]] void Panic(const quelt::PlatformString& message);

 private:
  static std::shared_ptr<TlmCoreDump> s_instance;

  std::shared_ptr<quelt::config::Storage> m_settings;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<quelt::log::Logger> m_logger;
};

// Makes every sink of `logger` write out what it holds and waits for it (bounded): the file
// sinks of the log manager write their queue and flush their files; other sinks flush.
void FlushLoggerSinksNow(const std::shared_ptr<quelt::log::Logger>& logger);

}  // namespace telemetry
