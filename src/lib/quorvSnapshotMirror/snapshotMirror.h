// The snapshot mirror: which snapshot entities a forwarder has already delivered, kept across
// restarts.
//
// The mirror holds one entity index (see "quorvSnapshotMirror/entityIndex.h") per (tracker
// name, event name), created on the first snapshot of that pair for the key type its data
// announces, and stores each index in a mirror file "<tracker>-<event>-mirror.json" in its
// directory (the option "SnapshotMirror/MirrorPath", by default
// "/var/quillane/kv7orsk/cache/mirrors", joined with the mirror's name). Files are read at
// `Start`; dirty indexes (or those with a purge due) are written by a one-shot flush timer,
// re-armed after every flush, by `Flush` and by `Stop`.
//
// Rules:
//  1. `Update(hash, event)` decides: true = deliver, false = the entity is unchanged. It
//     answers true whenever it cannot judge (not started, no data, no key, not a snapshot
//     entity). It does not record the delivery: the owner calls `Commit(hash, event)` with the
//     same hash once the event has really been delivered (its row written), or
//     `Release(event)` once it knows the delivery will not happen (the event is dropped); an
//     event that was never committed is delivered again at its next report. Meanwhile the
//     event is pending: a report of the same entity with the same content is answered false
//     (it is being delivered already), one with other content true. An event freed without
//     either call stops being pending.
//  2. `ProcessNotif` hands a subscribe-complete notification to every index of its tracker,
//     which ends a running full sync there.
//  3. `BindTarget(identity)` names what the mirror describes (for the loopback forwarder: the
//     database path with its device and inode). The identity is kept in the file
//     "mirror-target" of the mirror directory; when the identity given differs from the kept
//     one (or none is kept), the mirror drops every index and mirror file first, so that
//     every entity is delivered to the new target again.
//  4. Mirror files and the target file are replaced whole: written to a temporary file in the
//     same directory, flushed to disk and renamed over the old file. A file that cannot be
//     read back is logged and deleted at the next start; its entities are delivered again.
//  5. One mutex guards the state, the indexes and all file work. `Update`, `Commit`,
//     `Release` and `ProcessNotif` hold it for a lookup and one pass over the property hashes. The
//     flush timer's callback holds it for the whole write. `Stop` releases it while it waits for a
//     running flush callback. Destruction closes the timer (waiting for its callback) and
//     frees the indexes without writing them: owners call `Stop` first.
//  6. Any thread may call any operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "quorvSnapshotMirror/entityIndex.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/trackerEvent.h"

namespace telemetry {

namespace snapshotMirrorConfig {
extern const quelt::config::options::DeclareOption<int> FlushIntervalSec;
extern const quelt::config::options::DeclareOption<int> PurgePeriodMin;
extern const quelt::config::options::DeclareOption<int> SyncPeriodMin;
extern const quelt::config::options::DeclareOption<const char*> MirrorPath;
}  // namespace snapshotMirrorConfig

class SnapshotMirror {
 public:
  static constexpr const char* kDefaultMirrorPath = "/var/quillane/kv7orsk/cache/mirrors";
  static constexpr const char* kMirrorFileSuffix = "-mirror.json";
  static constexpr const char* kTargetFileName = "mirror-target";

  enum State : uint32_t { Stopped = 0, Started = 1, Stopping = 2 };

  // What the daemon leaves at its defaults and tests replace.
  struct Environment {
    // Runs the flush timer; empty: the shared executor (TlmTask).
    std::shared_ptr<quelt::task::TaskExecutor> executor;
    // "Now" of the indexes; empty: the system clock.
    EntityClock clock;
  };

  SnapshotMirror(quelt::PlatformString name, std::shared_ptr<quelt::config::Storage> settings,
                 std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                 Environment environment = {});
  ~SnapshotMirror();
  SnapshotMirror(const SnapshotMirror&) = delete;
  SnapshotMirror& operator=(const SnapshotMirror&) = delete;

  TlmStatus Start();
  TlmStatus Stop();

  // Rule 1.
  bool Update(uint64_t hash, const std::shared_ptr<TrackerEvent>& event);
  void Commit(uint64_t hash, const std::shared_ptr<TrackerEvent>& event);
  void Release(const std::shared_ptr<TrackerEvent>& event);
  // Rule 2.
  void ProcessNotif(const std::shared_ptr<TrackerEvent>& event);
  // Rule 3: whether the mirror was cleared. Nothing while not started.
  bool BindTarget(const quelt::PlatformString& identity);

  // Writes the due indexes now; InvalidState when not started.
  TlmStatus Flush();

  // Inspection.
  bool IsDirty();
  size_t Size();
  quelt::PlatformString GetMirrorPath();
  std::vector<EntityIndexEntry> CopyIndex(const quelt::PlatformString& trackerName,
                                          const quelt::PlatformString& eventName);
  quelt::expected<TlmTimePoint, TlmStatus> GetOldestUpdated(
      const quelt::PlatformString& trackerName, const quelt::PlatformString& eventName);
  // Deletes every mirror file and drops every index.
  TlmStatus Clean();

  // The logger "telemetry::SnapshotMirror".
  static const std::shared_ptr<quelt::log::Logger>& GetLogger();

 private:
  using IndexName = std::pair<quelt::PlatformString, quelt::PlatformString>;
  using IndexMap = std::map<IndexName, std::unique_ptr<EntityIndexMap>>;

  // All below with m_mutex held.
  void PopulatePath();
  TlmStatus CreatePath();
  TlmStatus PathExists();
  void Load();
  TlmStatus Save();
  TlmStatus CleanLocked();
  void ArmFlushTimer();
  void OnFlushTimer();
  // The index of the event's tracker and event, created when missing; null when the event is
  // not judged (rule 1).
  EntityIndexMap* FindIndex(const TrackerEvent& event, bool create);
  uint64_t Checksum(uint64_t hash, const TrackerEvent& event) const;
  std::optional<quelt::PlatformString> ReadTarget();
  // Writes `content` to `path` through a temporary file; false (logged) on failure.
  bool ReplaceFile(const quelt::PlatformString& path, const std::string& content);

  std::mutex m_mutex;
  uint32_t m_state = Stopped;
  const quelt::PlatformString m_name;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  const Environment m_environment;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  quelt::task::TimerTask m_flushTimer;
  quelt::PlatformString m_mirrorPath;
  IndexMap m_indexes;
};

}  // namespace telemetry
