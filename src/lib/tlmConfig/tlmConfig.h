// The process-wide holder of the configuration storages.
//
// Init opens, under the configuration folder, "config/config.ini" (settings),
// "config/loggers.ini" (logger levels) and "vasq/vasq.ini" (local vasq
// settings) as TOML file storages, and the browser extension's
// "com.brellow.vasq.BrowserExtension.plist" as a property-list file storage:
// from "/Library/Managed Preferences" when the folder is the default one,
// else from the folder itself. The storages follow their files and keep
// their identity for the life of the process, so components may hold them.
// The holder only writes to the log what happened to them:
//  - "Settings config loaded, file: <path>" (for "loggers.ini" "Loggers
//    config loaded, ...") once each at Init, and "<Name> config re-loaded,
//    file: <path>" on every change ("<Name> config lost, ..." should a
//    storage lose its source), Name being "Settings", "Loggers", "Local vasq
//    settings" or "Browser extension settings";
//  - every load warning at warn level and every load error at error level as
//    "<message>, file: <path>";
//  - at debug level, after each load, every key with its value as
//    "  <key> = <value>" ("  <key> = <empty>" for a null), arrays one line
//    per element, nested tables where their marker stands. Values of keys
//    that name secrets (config/secretKey.h) are written "<masked>". The dump
//    costs nothing while the logger is above debug.
// Lines made before SetLogger wait, in order, and are replayed into the
// logger it sets, each filtered by that logger's level.
//
// Threads: one process-wide mutex serialises every public call and all the
// holder's logging; the configuration logger's sinks are called with it held.
// Storage events and load callbacks arrive on the reloading thread and only
// post to two work tasks on the shared executor, whose bodies take the mutex
// to log. Destroying the holder waits for those bodies (it must not be done
// with the mutex held) and stops every later post.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/fileLoad.h"
#include "config/storage.h"
#include "log/level.h"
#include "log/logger.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

class TlmConfig {
  struct ConstructorKey {
    explicit ConstructorKey() = default;
  };

 public:
  // Reached through GetInstance only.
  explicit TlmConfig(ConstructorKey);
  virtual ~TlmConfig();

  TlmConfig(const TlmConfig&) = delete;
  TlmConfig& operator=(const TlmConfig&) = delete;

  // The one holder, created on the first call.
  static std::shared_ptr<TlmConfig> GetInstance();

  // Opens the four storages under `configDir` (empty: the default folder
  // "/etc/quillane/kv7orsk"). `logger` receives the subscription failures
  // and may be empty. Always succeeds: a missing or broken file still gives
  // a storage.
  TlmStatus Init(const quelt::PlatformString& configDir,
                 std::shared_ptr<quelt::log::Logger> logger);

  // Installs the configuration logger and replays the waiting lines into it;
  // returns the previous one. An empty logger keeps the lines waiting.
  std::shared_ptr<quelt::log::Logger> SetLogger(std::shared_ptr<quelt::log::Logger> logger);

  // Before Init: a new empty memory storage on every call, not kept.
  std::shared_ptr<quelt::config::Storage> GetSettingsStorage();
  std::shared_ptr<quelt::config::Storage> GetLoggersStorage();
  // Empty before Init.
  std::shared_ptr<quelt::config::Storage> GetLocalVasqSettingsStorage();
  std::shared_ptr<quelt::config::Storage> GetBrowserExtensionSettingsStorage();
  // Never filled on this platform: always empty.
  std::shared_ptr<quelt::config::Storage> GetGpoVasqSettingsStorage();
  std::shared_ptr<quelt::config::Storage> GetPriorityVasqSettingsStorage();

 private:
  friend struct TlmConfigTestAccess;  // separate holders for tests
  class Poster;

  struct PendingMessage {
    quelt::log::Level level;
    quelt::PlatformString text;
  };

  std::shared_ptr<quelt::config::Storage> CreateTomlFileStorage(const quelt::PlatformString& path);
  std::shared_ptr<quelt::config::Storage> CreatePlistFileStorage(const quelt::PlatformString& path);
  void InitSettings();
  void InitLoggers();
  void InitVasqSettings();
  void InitBrowserExtensionSettings();
  // Subscribes to `storage`, keeps the connection in `watch`, logs the
  // outcome and dumps the storage.
  void InitSettingWatch(const std::shared_ptr<quelt::config::Storage>& storage,
                        quelt::SignalConnection& watch, const quelt::PlatformString& path,
                        const char* name, const char* failedText, const char* loadedText);

  // The bodies of the two work tasks.
  void LogLoadMessages(quelt::log::Level level, const quelt::config::FileLoadMessages& messages,
                       const quelt::PlatformString& path);
  void LogStorageEvent(quelt::config::StorageEvent event,
                       const std::shared_ptr<quelt::config::Storage>& storage,
                       const quelt::PlatformString& path, const std::string& name);

  // With m_mutex held.
  void LogMessage(quelt::log::Level level, std::string_view text,
                  const quelt::PlatformString* file);
  void LogKey(quelt::config::Storage& storage, const quelt::config::Key& key);
  void LogValue(quelt::config::Storage& storage, const quelt::config::Key& key,
                const quelt::config::Value& value);
  void LogLine(quelt::log::Level level, quelt::PlatformString line);

  std::shared_ptr<quelt::config::Storage> m_settingsStorage;
  quelt::SignalConnection m_settingsWatch;
  quelt::PlatformString m_settingsPath;
  std::shared_ptr<quelt::config::Storage> m_loggersStorage;
  quelt::SignalConnection m_loggersWatch;
  quelt::PlatformString m_loggersPath;
  std::list<PendingMessage> m_pendingMessages;
  std::shared_ptr<quelt::log::Logger> m_configLogger;
  std::shared_ptr<quelt::log::Logger> m_startupLogger;
  std::shared_ptr<quelt::config::Storage> m_gpoVasqSettingsStorage;
  quelt::SignalConnection m_gpoVasqSettingsWatch;
  quelt::PlatformString m_gpoVasqSettingsPath;
  std::shared_ptr<quelt::config::Storage> m_localVasqSettingsStorage;
  quelt::SignalConnection m_localVasqSettingsWatch;
  quelt::PlatformString m_localVasqSettingsPath;
  std::shared_ptr<quelt::config::Storage> m_priorityVasqSettingsStorage;
  quelt::SignalConnection m_priorityVasqSettingsWatch;
  quelt::PlatformString m_priorityVasqSettingsPath;
  std::shared_ptr<quelt::config::Storage> m_browserExtensionSettingsStorage;
  quelt::SignalConnection m_browserExtensionSettingsWatch;
  quelt::PlatformString m_browserExtensionSettingsPath;
  // The load-message and storage-event tasks, shared with the callbacks of
  // the storages, which may outlive the holder.
  std::shared_ptr<Poster> m_poster;

  static std::mutex m_mutex;
  static std::shared_ptr<TlmConfig> s_instance;
};

}  // namespace telemetry
