// Logger groups: the loggers of one process that share their sinks and take
// their levels from one place.
//
// A group holds the sinks every member writes to, a default level, an
// optional forced level and an optional maximum level, and two configuration
// storages: the group storage, whose key "DefaultLogLevel" replaces the
// default level when it is read, and the logger storage, which holds one key
// per logger name (split at '/'). A logger's level is, in this order:
//  1. the forced level, if set (the maximum does not apply to it);
//  2. otherwise its own key in the logger storage, else the default level,
//     capped at the maximum level if one is set.
// Level texts are read without regard to case: "audit", "panic", "fatal",
// "error", "warn", "warning", "info", "information", "debug", "trace",
// "verbose". Any other text, a value that is not text or a missing key gives
// no level.
//
// Whenever either storage reports a change, the group re-reads both and
// recomputes every member's level, on the thread that delivered the event.
// A group created with storages reads "DefaultLogLevel" at its first reload
// (any setter or storage event); per-logger keys apply at once.
//
// Threads and locks:
//  1. Every method may be called from any thread. The group's field mutex is
//     never held while the group calls into a logger, a sink or a storage.
//  2. Reloads, additions and removals of loggers and sinks apply their changes
//     one at a time, so a reload racing a setter or a storage event cannot
//     leave older levels behind, and a logger being added cannot miss a sink.
//     Logging in other threads goes on meanwhile.
//  3. A replaced storage's handler is disconnected outside the field mutex;
//     destroying the group waits for a handler running on another thread.
//  4. Members hold no reference to their group; a logger belongs to at most
//     one group at a time (its group membership count).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/storage.h"
#include "log/level.h"
#include "log/logger.h"
#include "log/sink.h"

namespace quelt::log {

class LoggerGroup {
 public:
  using StoragePtr = std::shared_ptr<config::Storage>;

  ~LoggerGroup();

  LoggerGroup(const LoggerGroup&) = delete;
  LoggerGroup& operator=(const LoggerGroup&) = delete;

  // Makes the logger a member: it gets the level the group computes for its
  // name and the group's sinks. Adding a member again only raises its count
  // (remove it as often as it was added). A logger of another group throws
  // std::logic_error("AddLogger called with a logger which is member of
  // another group") and nothing changes. A null logger stops the process.
  void AddLogger(const std::shared_ptr<Logger>& logger);
  // Undoes one AddLogger; the last removal takes the group's sinks away (the
  // logger keeps its last level and its other sinks). A logger that is not a
  // member throws std::logic_error("RemoveLogger called with a logger which
  // is not a member of group").
  void RemoveLogger(const std::shared_ptr<Logger>& logger);
  bool HasLogger(const std::shared_ptr<Logger>& logger) const;
  // The members, ordered by name.
  std::vector<std::shared_ptr<Logger>> GetLoggers() const;

  // Keeps the sink once and (again) adds it to every member. A null sink
  // stops the process.
  void AddSink(const std::shared_ptr<Sink>& sink);
  void RemoveSink(const std::shared_ptr<Sink>& sink);
  std::vector<std::shared_ptr<Sink>> GetSinks() const;

  // Each setter stores its value and then reloads.
  void SetDefaultLogLevel(Level level);
  void SetForcedLogLevel(std::optional<Level> level);
  void SetMaxLogLevel(std::optional<Level> level);
  Level GetDefaultLogLevel() const;
  std::optional<Level> GetForcedLogLevel() const;
  std::optional<Level> GetMaxLogLevel() const;

  // Attach (or, with an empty pointer, detach) a storage and reload. A storage
  // whose events cannot be connected is still read at every reload.
  void SetGroupConfigStorage(StoragePtr storage);
  void SetLoggerConfigStorage(StoragePtr storage);
  StoragePtr GetGroupConfigStorage() const;
  StoragePtr GetLoggerConfigStorage() const;

  // Re-reads "DefaultLogLevel" and applies every member's level.
  void ReloadConfig();

 protected:
  // Reached through CreateLoggerGroup only.
  LoggerGroup(Level defaultLevel, StoragePtr groupConfigStorage, StoragePtr loggerConfigStorage,
              std::vector<std::shared_ptr<Logger>> loggers,
              std::vector<std::shared_ptr<Sink>> sinks);

 private:
  struct Levels {
    Level defaultLevel;
    std::optional<Level> forced;
    std::optional<Level> maximum;
    StoragePtr loggerStorage;
  };

  Levels CopyLevels() const;
  bool HasLoggerLocked(const std::shared_ptr<Logger>& logger) const;
  // Connects to `storage` and stores it in `slot`, replacing `connection`.
  void UpdateStorage(StoragePtr storage, StoragePtr& slot, SignalConnection& connection);

  mutable std::mutex m_mutex;  // guards the fields below
  std::vector<std::shared_ptr<Sink>> m_sinks;
  std::multimap<PlatformString, std::shared_ptr<Logger>> m_loggers;
  Level m_defaultLevel;
  std::optional<Level> m_forcedLevel;
  std::optional<Level> m_maxLevel;
  StoragePtr m_groupStorage;
  SignalConnection m_groupConnection;
  StoragePtr m_loggerStorage;
  SignalConnection m_loggerConnection;

  // Held while changes are applied to the members (reloads, additions and
  // removals of loggers and sinks), never while waiting for a handler.
  std::recursive_mutex m_applyMutex;
};

// A new group: the default level and sinks are stored, both storages
// attached, then each logger added in order. Nothing is reloaded yet.
std::shared_ptr<LoggerGroup> CreateLoggerGroup(Level defaultLevel,
                                               LoggerGroup::StoragePtr groupConfigStorage = {},
                                               LoggerGroup::StoragePtr loggerConfigStorage = {},
                                               std::vector<std::shared_ptr<Logger>> loggers = {},
                                               std::vector<std::shared_ptr<Sink>> sinks = {});

}  // namespace quelt::log
