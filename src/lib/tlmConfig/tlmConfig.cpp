#include "tlmConfig/tlmConfig.h"

#include <fmt/format.h>

#include <utility>

#include "base/fixedPath.h"
#include "config/memoryStorage.h"
#include "config/plistFileStorage.h"
#include "config/secretKey.h"
#include "config/tomlFileStorage.h"
#include "task/taskExecutor.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

namespace {

using quelt::PlatformString;
using quelt::config::FileLoadMessages;
using quelt::config::Key;
using quelt::config::Storage;
using quelt::config::StorageEvent;
using quelt::log::Level;

constexpr const char* kDefaultConfigFolder = "/etc/quillane/kv7orsk";
constexpr const char* kManagedPreferencesFolder = "/Library/Managed Preferences";
constexpr const char* kBrowserExtensionFile = "com.brellow.vasq.BrowserExtension.plist";

PlatformString Join(const PlatformString& folder, std::string_view name) {
  if (folder.empty()) {
    return PlatformString(name);
  }
  if (folder.back() == '/') {
    return folder + PlatformString(name);
  }
  return folder + "/" + PlatformString(name);
}

// Logs `text` as it stands (no replacement fields) at `level`, with the
// holder's own source location.
void LogAt(quelt::log::Logger& logger, Level level, const PlatformString& text) {
  switch (level) {
    case Level::Panic:
      logger.Panic(QUELT_SOURCE_LOCATION, "{}", text);
      break;
    case Level::Error:
      logger.Error(QUELT_SOURCE_LOCATION, "{}", text);
      break;
    case Level::Warn:
      logger.Warn(QUELT_SOURCE_LOCATION, "{}", text);
      break;
    case Level::Info:
      logger.Info(QUELT_SOURCE_LOCATION, "{}", text);
      break;
    case Level::Debug:
      logger.Debug(QUELT_SOURCE_LOCATION, "{}", text);
      break;
    case Level::Trace:
      logger.Trace(QUELT_SOURCE_LOCATION, "{}", text);
      break;
    default:
      logger.Log(level, "{}", text);
      break;
  }
}

}  // namespace

// The two work tasks behind one lock, so that a storage's callback that runs
// while the holder is destroyed either posts before the tasks close (and the
// close waits for it) or finds them closed.
class TlmConfig::Poster {
 public:
  using LoadMessageTask =
      quelt::task::WorkTask<void(Level, quelt::config::FileLoadMessages, PlatformString)>;
  // The storage travels weakly: a handler on the reloading thread must not
  // end up holding its last reference.
  using StorageEventTask = quelt::task::WorkTask<void(StorageEvent, std::weak_ptr<Storage>,
                                                      PlatformString, std::string)>;

  Poster(LoadMessageTask loadMessages, StorageEventTask storageEvents)
      : m_loadMessages(std::move(loadMessages)), m_storageEvents(std::move(storageEvents)) {}

  void PostLoadMessages(Level level, const FileLoadMessages& messages, const PlatformString& path) {
    std::lock_guard lock(m_mutex);
    m_loadMessages.Submit(level, messages, path);
  }
  void PostStorageEvent(StorageEvent event, std::weak_ptr<Storage> storage,
                        const PlatformString& path, const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_storageEvents.Submit(event, std::move(storage), path, name);
  }

  // Ends both tasks: waits for what was posted, and nothing posts after.
  void Close() {
    LoadMessageTask loadMessages;
    StorageEventTask storageEvents;
    {
      std::lock_guard lock(m_mutex);
      loadMessages = std::move(m_loadMessages);
      storageEvents = std::move(m_storageEvents);
    }
    // Both close here, outside the lock.
  }

 private:
  std::mutex m_mutex;
  LoadMessageTask m_loadMessages;
  StorageEventTask m_storageEvents;
};

std::mutex TlmConfig::m_mutex;
std::shared_ptr<TlmConfig> TlmConfig::s_instance;

TlmConfig::TlmConfig(ConstructorKey) {
  const auto executor = TlmTask::GetExecutor();
  m_poster = std::make_shared<Poster>(
      quelt::task::CreateWorkTask<void(Level, FileLoadMessages, PlatformString)>(
          executor, [this](Level level, FileLoadMessages messages,
                           PlatformString path) { LogLoadMessages(level, messages, path); }),
      quelt::task::CreateWorkTask<void(StorageEvent, std::weak_ptr<Storage>, PlatformString,
                                       std::string)>(
          executor,
          [this](StorageEvent event, std::weak_ptr<Storage> storage, PlatformString path,
                 std::string name) { LogStorageEvent(event, storage.lock(), path, name); }));
}

TlmConfig::~TlmConfig() {
  // First the tasks, whose bodies use this object; then the members.
  m_poster->Close();
}

std::shared_ptr<TlmConfig> TlmConfig::GetInstance() {
  std::lock_guard lock(m_mutex);
  if (!s_instance) {
    s_instance = std::make_shared<TlmConfig>(ConstructorKey{});
  }
  return s_instance;
}

TlmStatus TlmConfig::Init(const PlatformString& configDir,
                          std::shared_ptr<quelt::log::Logger> logger) {
  std::lock_guard lock(m_mutex);
  m_startupLogger = std::move(logger);

  const PlatformString defaultFolder = quelt::FixedPath(kDefaultConfigFolder);
  const PlatformString base = configDir.empty() ? defaultFolder : configDir;
  m_settingsPath = Join(Join(base, "config"), "config.ini");
  m_loggersPath = Join(Join(base, "config"), "loggers.ini");
  m_localVasqSettingsPath = Join(Join(base, "vasq"), "vasq.ini");

  m_settingsStorage = CreateTomlFileStorage(m_settingsPath);
  InitSettings();
  m_loggersStorage = CreateTomlFileStorage(m_loggersPath);
  InitLoggers();
  m_localVasqSettingsStorage = CreateTomlFileStorage(m_localVasqSettingsPath);
  InitVasqSettings();

  // The managed preferences apply to the installed daemon only: a daemon
  // given another folder (tests, a second instance) keeps the list there.
  // The argument counts, not the base: an empty one names a relative file.
  const bool isDefaultFolder = configDir == kDefaultConfigFolder || configDir == defaultFolder;
  const PlatformString plistFolder =
      isDefaultFolder ? PlatformString(quelt::FixedPath(kManagedPreferencesFolder)) : configDir;
  m_browserExtensionSettingsPath = Join(plistFolder, kBrowserExtensionFile);
  m_browserExtensionSettingsStorage = CreatePlistFileStorage(m_browserExtensionSettingsPath);
  InitBrowserExtensionSettings();
  return TlmStatus::Success;
}

std::shared_ptr<quelt::log::Logger> TlmConfig::SetLogger(
    std::shared_ptr<quelt::log::Logger> logger) {
  std::lock_guard lock(m_mutex);
  std::shared_ptr<quelt::log::Logger> previous = std::exchange(m_configLogger, std::move(logger));
  if (m_configLogger) {
    for (const PendingMessage& message : m_pendingMessages) {
      if (m_configLogger->IsEnabled(message.level)) {
        LogAt(*m_configLogger, message.level, message.text);
      }
    }
    m_pendingMessages.clear();
  }
  return previous;
}

std::shared_ptr<Storage> TlmConfig::GetSettingsStorage() {
  std::lock_guard lock(m_mutex);
  if (!m_settingsStorage) {
    return quelt::config::CreateMemoryStorage();
  }
  return m_settingsStorage;
}

std::shared_ptr<Storage> TlmConfig::GetLoggersStorage() {
  std::lock_guard lock(m_mutex);
  if (!m_loggersStorage) {
    return quelt::config::CreateMemoryStorage();
  }
  return m_loggersStorage;
}

std::shared_ptr<Storage> TlmConfig::GetLocalVasqSettingsStorage() {
  std::lock_guard lock(m_mutex);
  return m_localVasqSettingsStorage;
}

std::shared_ptr<Storage> TlmConfig::GetBrowserExtensionSettingsStorage() {
  std::lock_guard lock(m_mutex);
  return m_browserExtensionSettingsStorage;
}

std::shared_ptr<Storage> TlmConfig::GetGpoVasqSettingsStorage() {
  std::lock_guard lock(m_mutex);
  return m_gpoVasqSettingsStorage;
}

std::shared_ptr<Storage> TlmConfig::GetPriorityVasqSettingsStorage() {
  std::lock_guard lock(m_mutex);
  return m_priorityVasqSettingsStorage;
}

namespace {

// A storage's load callback: posts the messages at `level` to the holder's
// load-message task while the holder exists.
template <typename Poster>
quelt::config::FileLoadHandler PostingLoadMessages(const std::shared_ptr<Poster>& owner,
                                                   Level level, const PlatformString& path) {
  std::weak_ptr<Poster> poster = owner;
  return [poster, level, path](const FileLoadMessages& messages) {
    if (auto p = poster.lock()) {
      p->PostLoadMessages(level, messages, path);
    }
  };
}

}  // namespace

std::shared_ptr<Storage> TlmConfig::CreateTomlFileStorage(const PlatformString& path) {
  return quelt::config::OpenTomlFileStorage(
      path.c_str(), PostingLoadMessages(m_poster, Level::Warn, path),
      PostingLoadMessages(m_poster, Level::Error, path), TlmTask::GetExecutor(), {},
      quelt::config::StorageFlag::ReadOnly);
}

std::shared_ptr<Storage> TlmConfig::CreatePlistFileStorage(const PlatformString& path) {
  return quelt::config::OpenPlistFileStorage(
      path.c_str(), PostingLoadMessages(m_poster, Level::Warn, path),
      PostingLoadMessages(m_poster, Level::Error, path), TlmTask::GetExecutor(), {},
      quelt::config::StorageFlag::ReadOnly);
}

void TlmConfig::InitSettings() {
  InitSettingWatch(m_settingsStorage, m_settingsWatch, m_settingsPath, "Settings",
                   "Failed to watch settings conifg", "Settings config loaded");
}

void TlmConfig::InitLoggers() {
  InitSettingWatch(m_loggersStorage, m_loggersWatch, m_loggersPath, "Loggers",
                   "Failed to watch loggers conifg", "Loggers config loaded");
}

void TlmConfig::InitVasqSettings() {
  InitSettingWatch(m_localVasqSettingsStorage, m_localVasqSettingsWatch, m_localVasqSettingsPath,
                   "Local vasq settings", "Failed to watch settings conifg",
                   "Settings config loaded");
}

void TlmConfig::InitBrowserExtensionSettings() {
  InitSettingWatch(m_browserExtensionSettingsStorage, m_browserExtensionSettingsWatch,
                   m_browserExtensionSettingsPath, "Browser extension settings",
                   "Failed to watch settings conifg", "Settings config loaded");
}

void TlmConfig::InitSettingWatch(const std::shared_ptr<Storage>& storage,
                                 quelt::SignalConnection& watch, const PlatformString& path,
                                 const char* name, const char* failedText, const char* loadedText) {
  // The handler owns neither the holder nor the storage (which owns the
  // handler); it only posts.
  std::weak_ptr<Poster> poster = m_poster;
  std::weak_ptr<Storage> weakStorage = storage;
  auto connected = storage->ConnectStorageEvent(
      [poster, weakStorage, path, name = std::string(name)](StorageEvent event) {
        if (auto p = poster.lock()) {
          p->PostStorageEvent(event, weakStorage, path, name);
        }
      });
  if (!connected) {
    QUELT_LOG_ERROR(m_startupLogger, "{}", failedText);
    LogMessage(Level::Error, failedText, &path);
  } else {
    watch = std::move(*connected);
  }
  LogMessage(Level::Info, loadedText, &path);
  LogKey(*storage, Key());
}

void TlmConfig::LogLoadMessages(Level level, const FileLoadMessages& messages,
                                const PlatformString& path) {
  std::lock_guard lock(m_mutex);
  for (const auto& message : messages) {
    LogMessage(level, message.text, &path);
  }
}

void TlmConfig::LogStorageEvent(StorageEvent event, const std::shared_ptr<Storage>& storage,
                                const PlatformString& path, const std::string& name) {
  std::lock_guard lock(m_mutex);
  if (event == StorageEvent::Lost) {
    LogMessage(Level::Error, fmt::format("{} config lost", name), &path);
    return;
  }
  LogMessage(Level::Info, fmt::format("{} config re-loaded", name), &path);
  if (storage) {
    LogKey(*storage, Key());
  }
}

void TlmConfig::LogMessage(Level level, std::string_view text, const PlatformString* file) {
  auto converted = quelt::ConvertUtf8ToMultibyte(text, quelt::ConvertStringMode::Exact);
  if (!converted) {
    return;
  }
  PlatformString line = file ? PlatformString(fmt::format("{}, file: {}", *converted, *file))
                             : PlatformString(std::move(*converted));
  LogLine(level, std::move(line));
}

void TlmConfig::LogLine(Level level, PlatformString line) {
  if (!m_configLogger) {
    m_pendingMessages.push_back(PendingMessage{level, std::move(line)});
    return;
  }
  if (m_configLogger->IsEnabled(level)) {
    LogAt(*m_configLogger, level, line);
  }
}

void TlmConfig::LogKey(Storage& storage, const Key& key) {
  if (m_configLogger && !m_configLogger->IsEnabled(Level::Debug)) {
    return;
  }
  auto it = storage.Iterate(key);
  if (!it) {
    return;
  }
  for (; !it->IsEnd(); ++*it) {
    LogValue(storage, it->GetKey(), it->GetValue());
  }
}

void TlmConfig::LogValue(Storage& storage, const Key& key, const quelt::config::Value& value) {
  using quelt::config::ValueType;
  switch (value.GetType()) {
    case ValueType::None:
      LogLine(Level::Debug, fmt::format("  {} = <empty>", key));
      return;
    case ValueType::Array:
      for (const auto& element : *value.GetIf<quelt::config::Array>()) {
        LogValue(storage, key, element);
      }
      return;
    case ValueType::Key:
      // A table's marker holds only its last segment: descend by the entry's
      // own key, which names the table wherever it is nested.
      LogKey(storage, key);
      return;
    default:
      break;
  }
  if (quelt::config::IsSecretKey(key)) {
    LogLine(Level::Debug, fmt::format("  {} = {}", key, quelt::config::kMaskedValue));
    return;
  }
  auto text = value.ToString();
  if (text) {
    LogLine(Level::Debug, fmt::format("  {} = {}", key, *text));
  }
}

}  // namespace telemetry
