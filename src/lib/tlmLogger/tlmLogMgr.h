// The process-wide owner of logging.
//
// TlmLogMgr holds the logger group that every component of the process adds
// its logger to, declares the logging options, creates the rotating file
// sink and, on request, a console sink on standard output, and re-applies the
// options whenever they change. In the daemon it also keeps the shared
// per-user session-log folder: it creates it open to every user (with the
// restricted-deletion flag) and once an hour trims it to a number of files
// that grows with the number of local users.
//
// Modes, fixed by Start: daemon mode ("Log/" keys, files under
// "/var/quillane/kv7orsk/logs") and session mode, the per-user agent's
// ("SessionLog/" keys, files under "/var/quillane/kv7orsk/sessions/logs",
// named with the agent's user id; no folder keeping).
//
// Threads and locks:
//  1. One static mutex serialises GetInstance, Start, EnableConsole, Flush,
//     Stop, the application of option changes (on whatever thread delivers
//     the option storage's event) and the session-log clean-up (on the shared
//     executor).
//  2. Stop waits for a running clean-up with that mutex released, since the
//     clean-up takes it.
//  3. FlushNow takes none of the manager's locks: it may be called on any
//     thread, also one that holds them (a panic path), and waits at most its
//     timeout.
//  4. Log calls never reach the manager: sink levels are atomics that the
//     loggers read.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/level.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "macos/utils/userUtils.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

// A level name, without regard to case: "trace"/"verbose" 6, "debug" 5,
// "info"/"information" 4, "warn"/"warning" 3, "error" 2, "panic"/"fatal" 1,
// "audit" 0; anything else 4.
quelt::log::Level LogLevelFromString(std::string_view text);

// One file of the shared session-log folder.
struct SessionLogFile {
  quelt::PlatformString name;
  quelt::PlatformString path;
  std::int64_t time = 0;  // creation time, or the time in the name
};

class TlmLogMgr : public std::enable_shared_from_this<TlmLogMgr> {
 public:
  // The built-in folders, before the fixed-path prefix.
  static constexpr const char* kDaemonLogFolder = "/var/quillane/kv7orsk/logs";
  static constexpr const char* kSessionLogFolder = "/var/quillane/kv7orsk/sessions/logs";

  virtual ~TlmLogMgr();

  TlmLogMgr(const TlmLogMgr&) = delete;
  TlmLogMgr& operator=(const TlmLogMgr&) = delete;

  // The manager, created on the first call with an empty group at level info.
  static std::shared_ptr<TlmLogMgr> GetInstance();

  // Takes the storages and starts the file log. `openMessage` starts every
  // new log file and `closeMessage` ends every closed one. TlmStatus::Success;
  // FileSystemError when the log folder cannot be checked or created (no
  // sink then); Unexpected when the file writer cannot start (the sink is
  // removed again). `logger` (may be empty) gets the manager's own errors,
  // which also go to standard output after "error: ".
  TlmStatus Start(std::shared_ptr<quelt::config::Storage> settings,
                  std::shared_ptr<quelt::config::Storage> loggers,
                  std::shared_ptr<quelt::log::Logger> logger,
                  const quelt::PlatformString& openMessage,
                  const quelt::PlatformString& closeMessage, bool session);

  // Adds (once) or removes the console sink on standard output.
  void EnableConsole(bool on);

  std::shared_ptr<quelt::log::LoggerGroup> GetLoggerGroup() const { return m_loggerGroup; }

  // A logger of that name, member of the group (its sinks and level).
  std::shared_ptr<quelt::log::Logger> CreateLogger(const quelt::PlatformString& name);

  // The folder option of the mode, or the mode's built-in folder when it is
  // empty (or not started yet). Always holds a value; `logger` is not used.
  quelt::expected<quelt::PlatformString, TlmStatus> GetLogFolderName(
      const std::shared_ptr<quelt::log::Logger>& logger, bool session);

  // Asks the file sink to flush at its next cycle.
  void Flush();
  // Writes what the file sink has queued and flushes it now (rule 3). False
  // when there is no running file sink or the wait ran out.
  bool FlushNow(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  // Stops the clean-up and the file sink, whose files close with the closing
  // text. The console sink stays.
  void Stop();

  // Replaces the user utilities that count the users (daemon mode); kept
  // across Start.
  void SetUserUtils(std::shared_ptr<macos::UserUtils> userUtils);

 private:
  TlmLogMgr();

  using Lock = std::unique_lock<std::mutex>;

  void DefineLoggerOptions();
  TlmStatus CreateFileSink(const quelt::PlatformString& openMessage,
                           const quelt::PlatformString& closeMessage);
  void CreateLoggerStorageWatcher();
  void UpdateLoggerOptions();
  quelt::PlatformString LogFolderLocked(bool session);
  void ReportError(std::string_view message);

  // Session-log folder keeping (daemon mode).
  quelt::PlatformString SessionFolderLocked();
  void CreateSessionLogFolder();
  void StartCleanupTimer();
  void StopCleanupTimer(Lock& lock);
  void CleanupOutdatedSessionLog();
  std::vector<std::shared_ptr<SessionLogFile>> EnumSessionLogFiles(
      const std::filesystem::path& folder);
  void RemoveSessionLogFiles(std::vector<std::shared_ptr<SessionLogFile>>& files);
  // A name of the session-log pattern with the time it carries;
  // InvalidFormat when it does not match.
  static quelt::expected<std::shared_ptr<SessionLogFile>, TlmStatus> ParseSessionLogFile(
      const quelt::PlatformString& path, const quelt::PlatformString& name);

  std::atomic<bool> m_cleanupTimerStarted{false};
  quelt::task::TimerTask m_cleanupTimer;
  std::shared_ptr<macos::UserUtils> m_userUtils;
  std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  bool m_session = false;
  std::shared_ptr<quelt::log::Logger> m_logger;
  std::shared_ptr<quelt::config::OptionStorage> m_optionStorage;
  std::shared_ptr<quelt::config::StorageWatcher> m_storageWatcher;
  quelt::SignalConnection m_watchConnection;

  static std::mutex m_mutex;
  static std::shared_ptr<TlmLogMgr> m_tlmLogMgr;
};

}  // namespace telemetry
