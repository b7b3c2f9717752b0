// The loopback forwarder: every analytics event of the daemon as one record in the database of
// the local analytics agent.
//
// While the agent's JSON configuration file ("LoopbackForwarder/VasqConfPath", by default
// "/var/quillane/kv7orsk/vasq-tlm.conf") says "Enabled", the device-agent connector reports
// status 1 "Enabled" and the analytics mode is 1 "ZOL", the forwarder opens the database named
// by "DatabasePath" (waiting, on a retry timer, until the file exists), subscribes to every
// event that has an analytics table and writes each event, one at a time in arrival order, as
// one loopback record into the table "logs". Snapshot entities whose content has not changed
// since they were last written are dropped through the snapshot mirror; every
// "LoopbackForwarder/ResyncPeriodMin" minutes the trackers are asked for their full state.
//
// Rules:
//  1. Loopback states: 0 "Stopped", 2 "Disabled", 3 "Connecting" (retry timer armed), 4
//     "Connected", 5 "Stopping" (in the middle of a change; callbacks that run meanwhile do
//     nothing). 1 "WaitingForConfig" is never entered.
//  2. The forwarder's lock (the base's) guards the states, the configuration, the timers, the
//     opening and closing of the store and the subscriptions. It is held around `OnStart`,
//     `OnStop` and `OnEvent` by the base and taken by the settings and agent-configuration
//     watchers, the re-evaluation task, the retry and resync timers and the connector's and the
//     mode's notifications. Wherever the forwarder waits for work that takes the lock (timer
//     callbacks, the write queue's drain, signal disconnections) it releases the lock first.
//     Lock order: this lock before the task queue's, the store's, the mirror's and the
//     register's.
//  3. `OnEvent` runs on the raising thread: a state check, for a snapshot entity a checksum and
//     a mirror lookup, and an append to the write queue. Records are made and written later on
//     the executor, without the forwarder's lock, in runs: what waits in the queue, up to
//     `kRunRows` events or what came within `kRunLinger` of the first, becomes one transaction
//     of one insert per event, in queue order. The wait holds no thread (a timer ends it), and
//     a stop of forwarding, a full run or a queue more than half full ends it at once. The
//     records are made before the transaction begins, so that it holds the database's write
//     lock (the agent writes to the file too) only for its inserts.
//  4. Nothing is lost silently. A snapshot entity counts as written (in the mirror) only once
//     the transaction of its row has committed; until then it is pending there, so that an
//     identical report meanwhile is not written a second time, and an event that is dropped
//     (refused by the full queue, not serialisable, failed, abandoned) is released, so that
//     its entity's next report is written. A run that fails is tried again after a
//     growing pause: without limit while the database is locked by another connection (as
//     long as forwarding goes on), a bounded number of times after other failures; then each
//     of its rows gets one attempt of its own, and a row that fails that too is dropped,
//     counted and logged. During a stop of forwarding each run gets one attempt, and once one
//     has failed the rest of the queue is dropped (counted, logged) so that the stop stays
//     bounded. Rows are never replaced: a key taken already moves on to the next counter.
//  4a. The write queue is bounded ("LoopbackForwarder/QueueMaxEvents" events,
//     "LoopbackForwarder/QueueMaxBytes" bytes as the events' memory is estimated): an event
//     that does not fit is dropped and counted, and each episode of drops is logged once, with
//     its count, when the queue has room again. A database that stays locked so loses only what
//     the bound drops, and writing resumes by itself when the lock goes.
//  4b. The database is followed by its path. Before every attempt to write, the write queue's
//     handler looks at the file under the path: a file that is gone (unless the forwarder
//     creates the database itself) or damaged (it no longer begins as a database does) is
//     waited for; another file at the path, one created anew, or the loss of the write-ahead
//     log this connection writes to, makes it open the path again, clear the mirror as for a
//     new database and ask the trackers for their full state, in one logged step. A write that
//     finds the file damaged (as SQLite reads it: malformed, or a write-ahead log shorter than
//     the shared index that other connections keep of a log that went) makes the next attempt
//     open the path again too; opened again with nothing committed since the last time, the
//     mirror is clear and the trackers asked already, so it is only logged for debugging.
//  4c. A database that is locked, full, gone or damaged is waited for without limit, like a
//     locked one (rule 4a bounds what waits meanwhile). Each such episode is logged once when
//     it begins (and when its reason changes) and once when writing resumes, with the
//     attempts that failed meanwhile; the mirror's record of what was committed is saved
//     after every run that committed a snapshot entity, so that it survives a crash.
//  5. Forwarding follows every configuration change: a new configuration path, "Enabled" or
//     "DatabasePath" in the agent's file, a notification of the connector's status and a change
//     of the analytics mode. A changed database (another path, or a file recreated under the
//     same path: another device or inode) clears the mirror, so every entity reaches it.
//  6. The agent's configuration is another program's file read by a root daemon: it counts only
//     while it is owned by root and writable by nobody else, and its "DatabasePath" only when it
//     is absolute and has no ".." (see "store/vasqConfigCheck.h"); otherwise forwarding is off.
//     The check runs again at every reload of the file, whether or not its values changed, so
//     that a trusted file back at the path is taken up again; a refusal, and a file that does
//     not parse (its last good content is kept), is logged once per change of its reason.
//  7. `ConfigSubscribe` and `ConfigUnsubscribe` (the dynamic configurations' sink) may be
//     called with or without the forwarder's lock: subscribing runs under the lock (taken when
//     the caller does not hold it); unsubscribing runs without it (later, on the executor, when
//     the caller holds it).
//  8. Destruction disconnects every signal, closes the work tasks and the write queue, then
//     the timers; the owner stops the forwarder first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/logger.h"
#include "loopbackForwarder/databaseIdentity.h"
#include "log/loggerGroup.h"
#include "quorvDecorator/quorvDecorator.h"
#include "quorvDynamicConfig/dynamicConfigSink.h"
#include "quorvDynamicConfig/zolSyntheticTestConfig.h"
#include "quorvLocalConfig/quorvLocalConfig.h"
#include "quorvSnapshotMirror/snapshotMirror.h"
#include "store/eventStore.h"
#include "systemInfo/systemInfo.h"
#include "task/taskExecutor.h"
#include "tlmTask/taskQueue.h"
#include "tracker/forwarder.h"
#include "wendleConnector/wendleConnector.h"
#include "zolLatencyConfig/zolLatencyConfig.h"

namespace telemetry {

namespace loopbackForwarderConfig {
extern const quelt::config::options::DeclareOption<const char*> VasqConfPath;
extern const quelt::config::options::DeclareOption<int> VasqRetryPeriod;
extern const quelt::config::options::DeclareOption<bool> InitializeDb;
extern const quelt::config::options::DeclareOption<const char*> SyntheticTestConfPath;
extern const quelt::config::options::DeclareOption<bool> EnableSnapshotMirror;
extern const quelt::config::options::DeclareOption<int> ResyncPeriodMin;
extern const quelt::config::options::DeclareOption<int> QueueMaxEvents;
extern const quelt::config::options::DeclareOption<int> QueueMaxBytes;
}  // namespace loopbackForwarderConfig

// The two keys of the agent's configuration file.
extern const quelt::config::options::DeclareOption<bool> VasqEnabled;
extern const quelt::config::options::DeclareOption<const char*> VasqDbPath;

// How failed writes of the loopback forwarder are tried again (rule 4).
struct LoopbackWriteRetry {
  uint32_t attempts = 5;                         // in all, the first one included; a locked
                                                 // database is waited for without limit
  std::chrono::milliseconds firstPause{500};     // before the second attempt
  std::chrono::milliseconds longestPause{8000};  // the pause doubles up to this
  uint32_t keyConflicts = 1000;                  // taken keys skipped before giving up
};

// What the daemon leaves at its defaults and tests replace.
struct LoopbackEnvironment {
  // Timers, work tasks and the write queue; empty: the shared executor (TlmTask).
  std::shared_ptr<quelt::task::TaskExecutor> executor;
  // The store of the records; empty: an SQLite store.
  std::shared_ptr<store::EventStore> store;
  // The mirror's clock; empty: the system clock.
  EntityClock mirrorClock;
  // Instead of "LoopbackForwarder/VasqRetryPeriod" and "LoopbackForwarder/ResyncPeriodMin".
  std::optional<std::chrono::milliseconds> retryPeriod;
  std::optional<std::chrono::milliseconds> resyncPeriod;
  LoopbackWriteRetry writeRetry;
};

class LoopbackForwarder : public Forwarder, public DynamicConfigSink {
 public:
  enum class LoopbackState : uint32_t {
    Stopped = 0,
    WaitingForConfig = 1,
    Disabled = 2,
    Connecting = 3,
    Connected = 4,
    Stopping = 5,
  };

  static constexpr const char* kDefaultVasqConfPath = "/var/quillane/kv7orsk/vasq-tlm.conf";
  static constexpr const char* kDefaultSyntheticTestConfPath =
      "/var/quillane/kv7orsk/synth-test.conf";
  static constexpr const char* kDomain = "logs";
  // Events written in one transaction at most (rule 3): the inserts of 2,000 hold the
  // database's write lock, which the agent's own writes wait for, for a few milliseconds.
  static constexpr size_t kRunRows = 2000;
  // How long the first event of a run waits for others to join its transaction (rule 3). Each
  // transaction costs its own frames of the write-ahead log written, a worker woken and the
  // watchers of the database's files woken, whatever its size, and trackers raise their events
  // in bursts (a time tracker every 10 ms): a run that waits a tenth of a second takes some ten
  // bursts at a time, and at the heaviest load a full run. Shorter waits left the log's frames
  // and the worker's wakeups of each transaction the largest part of a row's cost at a steady
  // rate. No row waits longer than that for its transaction to begin, and a stop, a full run
  // or a filling queue ends the wait at once.
  static constexpr std::chrono::microseconds kRunLinger{100'000};

  using WriteRetry = LoopbackWriteRetry;
  using Environment = LoopbackEnvironment;

  LoopbackForwarder(ValidateCallback validate, SubscribeCallback subscribe,
                    UnsubscribeCallback unsubscribe, const quelt::PlatformString& name,
                    std::shared_ptr<quelt::config::Storage> settings,
                    std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                    std::shared_ptr<WendleConnector> wendleConnector,
                    std::shared_ptr<SystemInfo> systemInfo,
                    std::shared_ptr<QuorvLocalConfig> localConfig,
                    std::shared_ptr<quelt::config::Storage> policySettings,
                    Environment environment = {});
  ~LoopbackForwarder() override;

  TlmStatus OnStart() override;
  TlmStatus OnStop(Lock& lock) override;
  void OnEvent(std::shared_ptr<TrackerEvent> event) override;

  // Rule 7.
  void ConfigSubscribe(const quelt::PlatformString& trackerName,
                       const quelt::PlatformString& eventName,
                       const quelt::PlatformString& configuration) override;
  void ConfigUnsubscribe(const quelt::PlatformString& trackerName,
                         const quelt::PlatformString& eventName) override;

  // Any thread; take the forwarder's lock.
  void OnWendleEnableStatusChange(EnabledStatusByWendle status);
  void OnQuorvModeChangeCb(QuorvMode mode);

  // Inspection.
  LoopbackState GetLoopbackState();
  // Events dropped because their row could not be written.
  uint64_t GetDroppedWriteCount() const { return m_droppedWrites.load(); }
  // Events dropped because the write queue was full (rule 4a).
  uint64_t GetOverflowCount();
  // Times the database was opened again by its path (rule 4b).
  uint64_t GetReopenCount() const { return m_reopens.load(); }
  const std::shared_ptr<SnapshotMirror>& GetMirror() const { return m_mirror; }

 private:
  // One queued event: with the mirror hash when the mirror judged it.
  struct PendingWrite {
    std::shared_ptr<TrackerEvent> event;
    std::optional<uint64_t> mirrorHash;
  };
  // A queued event with its record, on its way into the database.
  struct RunRow {
    const PendingWrite* write;
    std::string record;
  };
  // The agent's configuration: the file storage, its options and the watcher's connection.
  struct VasqConfig;

  // All below but `WriteRun` and `EventResync` with the lock held. A null lock means the
  // caller cannot release it (at start, when nothing waits).
  void OnSettingsChanged(Lock* lock);
  quelt::PlatformString ReadVasqConfPath();
  void OpenVasqConfig(Lock* lock);
  // Decides on forwarding from the configuration, or marks the change for later when
  // another one is under way (rule 1, "Stopping").
  void OnVasqConfigChanged(Lock* lock);
  void ApplyVasqConfig(Lock* lock);
  void ResetVasqConfig();
  void OpenDb(Lock* lock);
  void CloseDb();
  void StopForwarding(Lock* lock, LoopbackState newState);
  void EventSubscribe();
  void EventUnsubscribe();
  void EventResync();
  // The write queue's handler: one run (rule 3).
  void WriteRun(std::vector<PendingWrite>& run);
  // The write queue's handler, before each attempt: the file under the path is the one open,
  // or is opened now (rule 4b). 0, or why nothing can be written now.
  TlmStatus CheckDatabase();
  // A write episode's start (or change of reason) and its end (rule 4c); the handler's.
  void BeginWriteEpisode(TlmStatus status, size_t events);
  void EndWriteEpisode();
  // The rows in one transaction, tried again as rule 4 says; at most `maxAttempts` attempts in
  // all (counted in `attempts`) unless the database is locked.
  TlmStatus WriteWithRetries(std::span<RunRow> rows, uint32_t maxAttempts, uint32_t& attempts);
  // The rows in one transaction; on success the mirror takes their entities as written.
  TlmStatus WriteRows(std::span<RunRow> rows);
  // One record under a new key, written in the second `seconds`; gives the store's status.
  TlmStatus PutRecord(const std::string& record, int64_t seconds);
  bool IsConnectedForWrites();
  // Waits `pause` unless forwarding stops first; true when still connected afterwards.
  bool PauseWhileConnected(std::chrono::milliseconds pause);
  // A queued event that will not be written: the mirror no longer counts it as pending.
  void ReleaseMirror(const PendingWrite& write);
  void DropWrite(const PendingWrite& write, TlmStatus status, uint32_t attempts);
  // Drops the rows from `first` on while forwarding stops; one line for them all.
  void DropAbandoned(std::span<const RunRow> rows);
  // The write queue's overflow episode has ended (rule 4a).
  void OnQueueOverflow(uint64_t dropped, size_t maxEvents, size_t maxBytes);
  bool IsBaseStartingOrStarted() const;
  void ArmRetryTimer();
  void ArmResyncTimer(bool again);
  void ReopenQueue();
  // The agent's configuration at `path`, read and watched; called without the lock, since the
  // file storage's reloads call back into the forwarder under their own lock.
  std::shared_ptr<VasqConfig> MakeVasqConfig(const quelt::PlatformString& path,
                                             uint64_t generation);
  // The open task: lets go of `old`, opens `path` and, unless a newer open or a stop came
  // meanwhile, makes it the configuration and decides again.
  void InstallVasqConfig(const quelt::PlatformString& path, uint64_t generation,
                         std::shared_ptr<VasqConfig> old);
  void SetState(LoopbackState state) { m_loopbackState = state; }

  const Environment m_environment;
  const std::shared_ptr<quelt::task::TaskExecutor> m_executor;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  const std::shared_ptr<QuorvDecorator> m_decorator;
  const std::shared_ptr<store::EventStore> m_store;
  LoopbackState m_loopbackState = LoopbackState::Stopped;
  quelt::task::TimerTask m_retryTimer;
  quelt::task::TimerTask m_resyncTimer;
  quelt::PlatformString m_vasqConfPath;
  bool m_enabled = false;
  quelt::PlatformString m_dbPath;
  uint64_t m_writeCounter = 0;  // the write queue's handler only
  std::string m_rowKey;         // the write queue's handler only
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<quelt::config::StorageWatcher> m_settingsWatcher;
  quelt::SignalConnection m_settingsConnection;
  std::shared_ptr<VasqConfig> m_vasqConfig;  // empty while a new one is being opened
  uint64_t m_vasqGeneration = 0;             // counts the opens; callbacks of older ones do nothing
  bool m_changePending = false;  // a change came while another one waited with the lock released
  TlmStatus m_vasqCheck = TlmStatus::NotFound;  // the last verdict on the file's trust
  quelt::PlatformString m_vasqLoadError;        // the last reason a load was rejected
  std::unique_ptr<TaskQueue<PendingWrite>> m_queue;
  uint64_t m_overflowBefore = 0;  // dropped by the write queues before the current one
  const std::shared_ptr<WendleConnector> m_wendleConnector;
  const std::shared_ptr<QuorvLocalConfig> m_localConfig;
  quelt::task::WorkTask<void()> m_workTask;
  quelt::task::WorkTask<void()> m_resyncNowTask;  // after a database was opened again
  quelt::task::WorkTask<void(quelt::PlatformString, quelt::PlatformString)> m_unsubscribeTask;
  quelt::task::WorkTask<void(quelt::PlatformString, uint64_t, std::shared_ptr<VasqConfig>)>
      m_openConfigTask;
  quelt::SignalConnection m_wendleConnection;
  quelt::SignalConnection m_modeConnection;
  std::shared_ptr<ZolSyntheticTestConfig> m_syntheticTestConfig;
  std::shared_ptr<ZolLatencyConfig> m_latencyConfig;
  std::shared_ptr<SnapshotMirror> m_mirror;
  const std::shared_ptr<SystemInfo> m_systemInfo;

  // Between the lock and the write queue's handler (rule 4).
  std::mutex m_writeMutex;
  std::condition_variable m_writeCondition;
  bool m_connected = false;     // guarded by m_writeMutex
  bool m_abandonQueue = false;  // guarded by m_writeMutex
  std::atomic<uint64_t> m_droppedWrites{0};

  // The database as the write queue's handler follows it (rule 4b): set by OpenDb before
  // forwarding starts, the handler's alone from then on.
  struct WriteTarget {
    quelt::PlatformString path;
    DatabaseWitness witness;                   // the file the store opened
    std::optional<quelt::PlatformString> wal;  // the write-ahead log seen after a commit
    bool create = false;                       // "InitializeDb": a missing file is made anew
    bool damaged = false;                      // seen damaged: opened again once it looks right
    bool reopenedUnused = false;               // opened again, and nothing committed since
  };
  WriteTarget m_target;
  // The failure episode of the writes while one lasts (rule 4c); the handler's.
  struct WriteEpisode {
    bool active = false;
    TlmStatus status = TlmStatus::Success;
    std::chrono::steady_clock::time_point start;
    uint64_t attempts = 0;
  };
  WriteEpisode m_episode;
  std::atomic<uint64_t> m_reopens{0};
};

std::string_view ToString(LoopbackForwarder::LoopbackState state) noexcept;

}  // namespace telemetry

TLM_NAMED_ENUM_FORMATTER(telemetry::LoopbackForwarder::LoopbackState);
