/*
 * Keeps the level and sinks of member loggers in step with the group's settings and two
 * configuration storages. A storage event or a setter leads to ReloadConfig, which reads the
 * configured default and gives each member the level worked out by CalculateLoggerLevel.
 * Operations that touch the loggers run one at a time under m_applyMutex; m_mutex guards the
 * fields and is held only to copy or edit them. Where both are needed, m_applyMutex is taken
 * first. Membership is counted in the logger itself, which is how a group notices that a logger
 * belongs to another one.
 */
#include "log/loggerGroup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "config/key.h"
#include "config/value.h"

namespace quelt::log {
namespace {

// A null logger or sink is a programming error: stop here rather than crash
// later somewhere less obvious.
void Require(bool condition, const char* expression) {
  // An ordinary run-time test, so unlike assert it also stops the process in builds that define
  // NDEBUG.
  if (!condition) {
    std::fprintf(stderr, "Assertion failed: %s\n", expression);
    std::abort();
  }
}

struct LevelText {
  std::string_view text;
  Level level;
};

// Several words may name one level, and case is ignored on lookup, so "WARNING" and "warn" both
// give Warn. There is no entry for Disabled: a stored "disabled" counts as no setting, and the
// caller's default applies.
constexpr LevelText kLevelTexts[] = {
    {"audit", Level::Audit}, {"panic", Level::Panic},      {"fatal", Level::Panic},
    {"error", Level::Error}, {"warn", Level::Warn},        {"warning", Level::Warn},
    {"info", Level::Info},   {"information", Level::Info}, {"debug", Level::Debug},
    {"trace", Level::Trace}, {"verbose", Level::Trace},
};

// The level stored under `name` (split at '/'), if it is one of the texts.
std::optional<Level> ReadConfigLogLevel(config::Storage& storage, std::string_view name) {
  const auto value = storage.ReadValue(config::Key(name));
  if (!value) {
    return std::nullopt;
  }
  // A value of another type, such as a number, is treated like a missing key.
  const PlatformString* text = value->GetIf<PlatformString>();
  if (!text) {
    return std::nullopt;
  }
  for (const LevelText& entry : kLevelTexts) {
    if (PlatformStringCaseInsensitiveEquals(*text, entry.text)) {
      return entry.level;
    }
  }
  return std::nullopt;
}

// A forced level wins outright, even over the maximum. Otherwise the level stored under the
// logger's name replaces the default, and the maximum caps the result. With default Info, a stored
// "trace" (6) and maximum Warn (3), 6 >= 3 gives Warn; a stored "error" (2) stays Error.
Level CalculateLoggerLevel(const Logger& logger, Level defaultLevel, std::optional<Level> forced,
                           std::optional<Level> maximum,
                           const std::shared_ptr<config::Storage>& loggerStorage) {
  if (forced) {
    return *forced;
  }
  Level candidate = defaultLevel;
  // A logger without a name has no key to look up and takes the default.
  if (loggerStorage && !logger.GetName().empty()) {
    if (const auto configured = ReadConfigLogLevel(*loggerStorage, logger.GetName())) {
      candidate = *configured;
    }
  }
  if (maximum && static_cast<int>(candidate) >= static_cast<int>(*maximum)) {
    return *maximum;
  }
  return candidate;
}

}  // namespace

LoggerGroup::LoggerGroup(Level defaultLevel, StoragePtr groupConfigStorage,
                         StoragePtr loggerConfigStorage,
                         std::vector<std::shared_ptr<Logger>> loggers,
                         std::vector<std::shared_ptr<Sink>> sinks)
    : m_defaultLevel(defaultLevel) {
  for (std::shared_ptr<Sink>& sink : sinks) {
    Require(sink != nullptr, "sink && \"sink must not be nullptr\"");
    if (std::find(m_sinks.begin(), m_sinks.end(), sink) == m_sinks.end()) {
      m_sinks.push_back(std::move(sink));
    }
  }
  // The storages must be in place before the loggers are added, because AddLogger reads each
  // logger's own level from m_loggerStorage.
  UpdateStorage(std::move(groupConfigStorage), m_groupStorage, m_groupConnection);
  UpdateStorage(std::move(loggerConfigStorage), m_loggerStorage, m_loggerConnection);
  std::size_t added = 0;
  try {
    for (; added < loggers.size(); ++added) {
      AddLogger(loggers[added]);
    }
  } catch (...) {
    // No destructor runs for a group that failed to construct: undo the
    // additions made so far, so those loggers may join another group.
    m_loggerConnection.Reset();
    // Both connections go before the loggers do, since a handler would otherwise call ReloadConfig
    // on a group whose construction failed.
    m_groupConnection.Reset();
    while (added > 0) {
      RemoveLogger(loggers[--added]);
    }
    throw;
  }
}

LoggerGroup::~LoggerGroup() {
  // No storage handler may run on a group being torn down; each reset waits
  // for a handler call running on another thread.
  m_loggerConnection.Reset();
  m_groupConnection.Reset();
  // RemoveLogger takes back one addition at a time, so a logger added three times needs three
  // passes before it leaves m_loggers. The mutex is released before each call because RemoveLogger
  // takes m_applyMutex first.
  for (;;) {
    std::shared_ptr<Logger> first;
    {
      std::lock_guard lock(m_mutex);
      if (m_loggers.empty()) {
        break;
      }
      first = m_loggers.begin()->second;
    }
    RemoveLogger(first);
  }
}

// Connects to the new storage, swaps it in together with its connection, and drops the old
// connection last. If connecting fails the storage is still used, but its changes do not trigger a
// reload. A null storage just clears the slot.
void LoggerGroup::UpdateStorage(StoragePtr storage, StoragePtr& slot,
                                SignalConnection& connection) {
  SignalConnection connected;
  if (storage) {
    // The handler refers to the group without owning it; the destructor
    // disconnects it first.
    auto result = storage->ConnectStorageEvent([this](config::StorageEvent) { ReloadConfig(); });
    if (result) {
      connected = std::move(*result);
    }
  }
  SignalConnection previous;
  {
    std::lock_guard lock(m_mutex);
    previous = std::exchange(connection, std::move(connected));
    slot = std::move(storage);
  }
  // Outside the mutex: the old handler may be running ReloadConfig on another
  // thread, which needs the mutex to finish.
  previous.Reset();
}

LoggerGroup::Levels LoggerGroup::CopyLevels() const {
  std::lock_guard lock(m_mutex);
  return Levels{m_defaultLevel, m_forcedLevel, m_maxLevel, m_loggerStorage};
}

// Overwrites any level set directly on a member. Holding m_applyMutex throughout keeps overlapping
// reloads from mixing old and new levels, while the storages are read without m_mutex so that the
// getters need not wait for them.
void LoggerGroup::ReloadConfig() {
  std::lock_guard apply(m_applyMutex);
  StoragePtr groupStorage;
  {
    std::lock_guard lock(m_mutex);
    groupStorage = m_groupStorage;
  }
  std::optional<Level> configuredDefault;
  if (groupStorage) {
    configuredDefault = ReadConfigLogLevel(*groupStorage, "DefaultLogLevel");
  }
  Levels levels;
  {
    std::lock_guard lock(m_mutex);
    if (configuredDefault) {
      // Replaces the default for good, also for later reloads without the key.
      m_defaultLevel = *configuredDefault;
    }
    levels = Levels{m_defaultLevel, m_forcedLevel, m_maxLevel, m_loggerStorage};
  }
  for (const std::shared_ptr<Logger>& logger : GetLoggers()) {
    logger->SetLevel(CalculateLoggerLevel(*logger, levels.defaultLevel, levels.forced,
                                          levels.maximum, levels.loggerStorage));
  }
}

// Call with m_mutex held. The name only narrows the search; loggers may share a name, so the
// pointer decides.
bool LoggerGroup::HasLoggerLocked(const std::shared_ptr<Logger>& logger) const {
  const auto [first, last] = m_loggers.equal_range(logger->GetName());
  return std::any_of(first, last, [&logger](const auto& entry) { return entry.second == logger; });
}

void LoggerGroup::AddLogger(const std::shared_ptr<Logger>& logger) {
  Require(logger != nullptr, "logger && \"logger must not be nullptr\"");
  std::lock_guard apply(m_applyMutex);
  // Raising the count first claims the logger in one atomic step: a previous value of 0 means no
  // group had it. Otherwise it must already be a member here, or the claim is withdrawn.
  if (logger->GroupMembershipCount().fetch_add(1) > 0) {
    if (HasLogger(logger)) {
      return;  // the count stays raised: one removal per addition
    }
    logger->GroupMembershipCount().fetch_sub(1);
    throw std::logic_error("AddLogger called with a logger which is member of another group");
  }
  // The level is set before the group's sinks are attached, so those sinks do not receive messages
  // passed by the logger's earlier level. A setting changed meanwhile is not lost, because its
  // ReloadConfig waits for m_applyMutex and then finds this logger.
  const Levels levels = CopyLevels();
  logger->SetLevel(CalculateLoggerLevel(*logger, levels.defaultLevel, levels.forced, levels.maximum,
                                        levels.loggerStorage));
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard lock(m_mutex);
    m_loggers.emplace(logger->GetName(), logger);
    sinks = m_sinks;
  }
  // Outside m_mutex, because Logger::AddSink waits for log calls in flight.
  for (const std::shared_ptr<Sink>& sink : sinks) {
    logger->AddSink(sink);
  }
}

void LoggerGroup::RemoveLogger(const std::shared_ptr<Logger>& logger) {
  Require(logger != nullptr, "logger && \"logger must not be nullptr\"");
  std::lock_guard apply(m_applyMutex);
  if (!HasLogger(logger)) {
    throw std::logic_error("RemoveLogger called with a logger which is not a member of group");
  }
  // For a logger added twice, the first removal sees 2 and returns; the second sees 1 and goes on
  // to detach it.
  if (logger->GroupMembershipCount().fetch_sub(1) != 1) {
    return;
  }
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_loggers.begin(); it != m_loggers.end();) {
      it = it->second == logger ? m_loggers.erase(it) : std::next(it);
    }
    sinks = m_sinks;
  }
  // Takes away the group's sinks, including one the logger already had before joining. Its other
  // sinks stay, and so does the level the group last gave it.
  for (const std::shared_ptr<Sink>& sink : sinks) {
    logger->RemoveSink(sink);
  }
}

bool LoggerGroup::HasLogger(const std::shared_ptr<Logger>& logger) const {
  Require(logger != nullptr, "logger && \"logger must not be nullptr\"");
  std::lock_guard lock(m_mutex);
  return HasLoggerLocked(logger);
}

// Returns a copy, so callers can work on the loggers without holding m_mutex, and the loggers stay
// alive meanwhile.
std::vector<std::shared_ptr<Logger>> LoggerGroup::GetLoggers() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::shared_ptr<Logger>> loggers;
  loggers.reserve(m_loggers.size());
  for (const auto& entry : m_loggers) {
    loggers.push_back(entry.second);
  }
  return loggers;
}

void LoggerGroup::AddSink(const std::shared_ptr<Sink>& sink) {
  Require(sink != nullptr, "sink && \"sink must not be nullptr\"");
  std::lock_guard apply(m_applyMutex);
  {
    std::lock_guard lock(m_mutex);
    if (std::find(m_sinks.begin(), m_sinks.end(), sink) == m_sinks.end()) {
      m_sinks.push_back(sink);
    }
  }
  // Also for a sink the group had: loggers hold each sink once.
  for (const std::shared_ptr<Logger>& logger : GetLoggers()) {
    logger->AddSink(sink);
  }
}

// Members lose the sink even if the group's own list did not hold it. Null matches nothing, as
// neither list stores null.
void LoggerGroup::RemoveSink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard apply(m_applyMutex);
  {
    std::lock_guard lock(m_mutex);
    m_sinks.erase(std::remove(m_sinks.begin(), m_sinks.end(), sink), m_sinks.end());
  }
  for (const std::shared_ptr<Logger>& logger : GetLoggers()) {
    logger->RemoveSink(sink);
  }
}

std::vector<std::shared_ptr<Sink>> LoggerGroup::GetSinks() const {
  std::lock_guard lock(m_mutex);
  return m_sinks;
}

// A valid DefaultLogLevel in the group storage overrides this call: ReloadConfig reads it and
// stores it over the level set here. The lock ends before the reload, which takes m_applyMutex
// ahead of m_mutex.
void LoggerGroup::SetDefaultLogLevel(Level level) {
  {
    std::lock_guard lock(m_mutex);
    m_defaultLevel = level;
  }
  ReloadConfig();
}

// An empty value lifts the override, and the reload works out each member's level afresh from
// storage, default and maximum.
void LoggerGroup::SetForcedLogLevel(std::optional<Level> level) {
  {
    std::lock_guard lock(m_mutex);
    m_forcedLevel = level;
  }
  ReloadConfig();
}

void LoggerGroup::SetMaxLogLevel(std::optional<Level> level) {
  {
    std::lock_guard lock(m_mutex);
    m_maxLevel = level;
  }
  ReloadConfig();
}

Level LoggerGroup::GetDefaultLogLevel() const {
  std::lock_guard lock(m_mutex);
  return m_defaultLevel;
}

std::optional<Level> LoggerGroup::GetForcedLogLevel() const {
  std::lock_guard lock(m_mutex);
  return m_forcedLevel;
}

std::optional<Level> LoggerGroup::GetMaxLogLevel() const {
  std::lock_guard lock(m_mutex);
  return m_maxLevel;
}

// Passing null stops the updates but keeps the default last read from the old storage.
void LoggerGroup::SetGroupConfigStorage(StoragePtr storage) {
  UpdateStorage(std::move(storage), m_groupStorage, m_groupConnection);
  ReloadConfig();
}

void LoggerGroup::SetLoggerConfigStorage(StoragePtr storage) {
  UpdateStorage(std::move(storage), m_loggerStorage, m_loggerConnection);
  ReloadConfig();
}

LoggerGroup::StoragePtr LoggerGroup::GetGroupConfigStorage() const {
  std::lock_guard lock(m_mutex);
  return m_groupStorage;
}

LoggerGroup::StoragePtr LoggerGroup::GetLoggerConfigStorage() const {
  std::lock_guard lock(m_mutex);
  return m_loggerStorage;
}

std::shared_ptr<LoggerGroup> CreateLoggerGroup(Level defaultLevel,
                                               LoggerGroup::StoragePtr groupConfigStorage,
                                               LoggerGroup::StoragePtr loggerConfigStorage,
                                               std::vector<std::shared_ptr<Logger>> loggers,
                                               std::vector<std::shared_ptr<Sink>> sinks) {
  // Gives make_shared a public constructor to call, which forwards to that of LoggerGroup. The
  // shared pointer remembers the type Made and destroys the object as such.
  struct Made final : LoggerGroup {
    Made(Level d, StoragePtr g, StoragePtr l, std::vector<std::shared_ptr<Logger>> lo,
         std::vector<std::shared_ptr<Sink>> s)
        : LoggerGroup(d, std::move(g), std::move(l), std::move(lo), std::move(s)) {}
  };
  return std::make_shared<Made>(defaultLevel, std::move(groupConfigStorage),
                                std::move(loggerConfigStorage), std::move(loggers),
                                std::move(sinks));
}

}  // namespace quelt::log
