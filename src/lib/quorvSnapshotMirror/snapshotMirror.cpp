/*
 * Decides whether a reported snapshot entity has to be delivered and keeps that knowledge in JSON
 * files. An event enters through Update, which looks up its index with FindIndex, fingerprints the
 * event with Checksum and lets the index judge; Commit or Release later settles the same event.
 * Save passes the due indexes through EntityIndexSerializer to ReplaceFile, and Load is the way
 * back. m_mutex is not recursive, so code that already holds it calls the helpers that do not
 * lock, such as CleanLocked and Save, instead of Clean and Flush.
 */
#include "quorvSnapshotMirror/snapshotMirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fixedPath.h"
#include "quorvSnapshotMirror/snapshotSerializer.h"
#include "tlmTask/tlmTask.h"
#include "tracker/eventData.h"

namespace telemetry {

namespace snapshotMirrorConfig {
// Read again at each arming of the timer, in seconds; ArmFlushTimer converts it.
const quelt::config::options::DeclareOption<int> FlushIntervalSec{"SnapshotMirror/FlushIntervalSec",
                                                                  1200, 300, 86400};
// Handed to an index when it is created or loaded; nothing here passes a later value on to an
// index that already exists. SyncPeriodMin works the same way.
const quelt::config::options::DeclareOption<int> PurgePeriodMin{"SnapshotMirror/PurgePeriodMin",
                                                                86400, 1440, 518400};
const quelt::config::options::DeclareOption<int> SyncPeriodMin{"SnapshotMirror/SyncPeriodMin",
                                                               10080, 1440, 43200};
const quelt::config::options::DeclareOption<const char*> MirrorPath{"SnapshotMirror/MirrorPath",
                                                                    ""};
}  // namespace snapshotMirrorConfig

namespace {

namespace fs = std::filesystem;
using quelt::PlatformString;

// Longest target file read back; identities are a path and two numbers.
constexpr size_t kMaxTargetSize = 16 * 1024;

fs::path AsPath(const std::string& text) {
  return fs::path(text);
}

// The size test has to come first: for a text of 1 character and a suffix of 12, the unsigned
// subtraction would wrap around and substr would throw.
bool EndsWithCaseInsensitive(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && quelt::PlatformStringCaseInsensitiveEquals(
                                             text.substr(text.size() - suffix.size()), suffix);
}

// The suffix must end the name, so neither the target file nor a temporary such as
// "a-b-mirror.json.tmp" matches; Load and CleanLocked pass over both.
bool IsMirrorFile(const fs::path& path) {
  return EndsWithCaseInsensitive(path.native(), SnapshotMirror::kMirrorFileSuffix);
}

}  // namespace

// The static is initialised once, even with several threads calling, so all mirrors of the process
// share one logger. That is why adding it to a group can fail in the constructor.
const std::shared_ptr<quelt::log::Logger>& SnapshotMirror::GetLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::SnapshotMirror");
  return s_logger;
}

SnapshotMirror::SnapshotMirror(PlatformString name,
                               std::shared_ptr<quelt::config::Storage> settings,
                               std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                               Environment environment)
    : m_name(std::move(name)),
      m_loggerGroup(std::move(loggerGroup)),
      m_environment(std::move(environment)) {
  if (m_loggerGroup) {
    try {
      m_loggerGroup->AddLogger(GetLogger());
    } catch (const std::exception&) {
      // A member of another group already; it keeps logging there.
    }
  }
  m_options = quelt::config::CreateOptionStorage(std::move(settings), "SnapshotMirrorOptions");
  m_options->Define(snapshotMirrorConfig::FlushIntervalSec);
  m_options->Define(snapshotMirrorConfig::PurgePeriodMin);
  m_options->Define(snapshotMirrorConfig::SyncPeriodMin);
  m_options->Define(snapshotMirrorConfig::MirrorPath);
  std::shared_ptr<quelt::task::TaskExecutor> executor =
      m_environment.executor ? m_environment.executor : TlmTask::GetExecutor();
  // The callback holds a bare pointer to this object, so the timer must not outlive it. The timer
  // is only created here; Start arms it.
  m_flushTimer =
      quelt::task::TimerTask(executor->CreateTimerTaskContext([this] { OnFlushTimer(); }));
  QUELT_LOG_INFO(GetLogger(), "Constructed mirror, name: {}", m_name);
}

// The timer has to be dropped explicitly: m_indexes is declared after m_flushTimer, so the
// implicit destruction would free the indexes first, while a callback could still be walking them.
SnapshotMirror::~SnapshotMirror() {
  // Waits for a running flush, which uses this object.
  m_flushTimer = {};
  // The constructor may have failed to add the logger because another group has it, so membership
  // in this group is checked before removing.
  if (m_loggerGroup && m_loggerGroup->HasLogger(GetLogger())) {
    try {
      m_loggerGroup->RemoveLogger(GetLogger());
    } catch (const std::exception&) {
    }
  }
}

TlmStatus SnapshotMirror::Start() {
  std::lock_guard lock(m_mutex);
  if (m_state == Started) {
    QUELT_LOG_DEBUG(GetLogger(), "Mirror already started");
    return TlmStatus::Success;
  }
  if (m_state != Stopped) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to start mirror, status: {}", TlmStatus::InvalidState);
    return TlmStatus::InvalidState;
  }
  TlmStatus status = CreatePath();
  // The state is still Stopped here, so Start can simply be called again after a failure.
  if (status != TlmStatus::Success) {
    return status;
  }
  // Load uses emplace, which does not overwrite; an index left in the map would win over the one
  // read from its file.
  m_indexes.clear();
  Load();
  int flushSeconds = m_options->ReadValue(snapshotMirrorConfig::FlushIntervalSec);
  // Arming before the state changes does no harm: a callback that fires at once waits for m_mutex,
  // which is held until Start returns, and then sees Started.
  ArmFlushTimer();
  m_state = Started;
  QUELT_LOG_INFO(GetLogger(), "Started mirror, name: {}, flush (seconds): {}", m_name,
                 flushSeconds);
  return TlmStatus::Success;
}

TlmStatus SnapshotMirror::Stop() {
  std::unique_lock lock(m_mutex);
  if (m_state == Stopped) {
    QUELT_LOG_DEBUG(GetLogger(), "Mirror already stopped");
    return TlmStatus::Success;
  }
  if (m_state != Started) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to stop mirror, status: {}", TlmStatus::InvalidState);
    return TlmStatus::InvalidState;
  }
  // Set before the lock is released, so that calls arriving during the wait see a mirror that is
  // no longer running: Update answers true, Commit and Release do nothing, and a second Stop or a
  // Start gets InvalidState.
  m_state = Stopping;
  m_flushTimer.Stop();
  // The callback takes the lock; it finds the state Stopping and does nothing.
  lock.unlock();
  // Waiting with the lock held would deadlock, because a callback already under way needs m_mutex
  // to finish.
  m_flushTimer.Sync();
  lock.lock();
  // Save is called directly because Flush would take the held mutex again and would also refuse
  // the state Stopping. It must run before the indexes are cleared, or there would be nothing left
  // to write.
  Save();
  m_indexes.clear();
  m_state = Stopped;
  QUELT_LOG_INFO(GetLogger(), "Stopped mirror, name: {}", m_name);
  return TlmStatus::Success;
}

// The pointer returned belongs to m_indexes and is valid only while m_mutex stays held, since
// Clean, BindTarget and Stop free the indexes.
EntityIndexMap* SnapshotMirror::FindIndex(const TrackerEvent& event, bool create) {
  const auto& data = event.GetData();
  if (!data) {
    return nullptr;
  }
  EventKeyType keyType = GetEventKeyType(event);
  if (keyType == EventKeyType::None) {
    return nullptr;
  }
  const EventDescriptor* desc = data->GetEventDesc();
  if (!desc || !desc->IsSnapshotEntity()) {
    return nullptr;
  }
  // The key uses the tracker name from the data, not the one from the event; ProcessNotif prefers
  // the same source so that its comparison matches.
  IndexName name(data->GetTrackerName(), desc->m_name);
  auto found = m_indexes.find(name);
  if (found != m_indexes.end()) {
    return found->second.get();
  }
  if (!create) {
    return nullptr;
  }
  auto purge = static_cast<uint32_t>(m_options->ReadValue(snapshotMirrorConfig::PurgePeriodMin));
  auto sync = static_cast<uint32_t>(m_options->ReadValue(snapshotMirrorConfig::SyncPeriodMin));
  std::unique_ptr<EntityIndexMap> index =
      EntityIndexMap::Create(keyType, std::nullopt, purge, sync, m_environment.clock);
  if (!index) {
    return nullptr;
  }
  // The name was looked up under the same lock and not found, so emplace does insert and the
  // pointer is that of the new index.
  return m_indexes.emplace(std::move(name), std::move(index)).first->second.get();
}

// Update and Commit each compute this afresh, so the event's content must not change between the
// two calls, or the value recorded would differ from the one decided on. A hash of 0 means nothing
// to mix in: the result is then the serialized event's value alone, and 0 if the event yields
// none.
uint64_t SnapshotMirror::Checksum(uint64_t hash, const TrackerEvent& event) const {
  uint64_t checksum = SnapshotSerializer::SerializeEvent(event).value_or(0);
  return hash != 0 ? CombineHash(hash, checksum) : checksum;
}

bool SnapshotMirror::Update(uint64_t hash, const std::shared_ptr<TrackerEvent>& event) {
  std::lock_guard lock(m_mutex);
  if (m_state != Started) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to update mirror, status: {}", TlmStatus::InvalidState);
    return true;
  }
  if (!event) {
    return true;
  }
  EntityIndexMap* index = FindIndex(*event, true);
  if (!index) {
    return true;
  }
  uint64_t checksum = Checksum(hash, *event);
  // On false nothing is held for this event, so the caller owes neither a Commit nor a Release.
  if (!index->Decide(*event, checksum)) {
    return false;
  }
  // Held under the same lock as the decision; otherwise a second thread reporting the same entity
  // could slip in between and have it delivered too.
  index->Hold(event, checksum);
  return true;
}

// A commit that arrives once Stop has begun is ignored. The saved file then does not know of the
// delivery, and the entity is reported as new or changed after the next start.
void SnapshotMirror::Commit(uint64_t hash, const std::shared_ptr<TrackerEvent>& event) {
  std::lock_guard lock(m_mutex);
  if (m_state != Started || !event) {
    return;
  }
  // The index exists unless the mirror was cleared since the decision; the delivery is then
  // recorded in a new one.
  if (EntityIndexMap* index = FindIndex(*event, true)) {
    index->Commit(*event, Checksum(hash, *event));
  }
}

void SnapshotMirror::Release(const std::shared_ptr<TrackerEvent>& event) {
  std::lock_guard lock(m_mutex);
  if (m_state != Started || !event) {
    return;
  }
  // Nothing is created here: without an index there is no pending event to take back.
  if (EntityIndexMap* index = FindIndex(*event, false)) {
    index->Release(*event);
  }
}

void SnapshotMirror::ProcessNotif(const std::shared_ptr<TrackerEvent>& event) {
  std::lock_guard lock(m_mutex);
  if (m_state != Started || !event) {
    return;
  }
  const PlatformString& tracker =
      event->GetData() ? event->GetData()->GetTrackerName() : event->GetTrackerName();
  // Only the first half of the key is compared, so with indexes (A, x), (A, y) and (B, x) a
  // notification from A reaches the first two.
  for (auto& [name, index] : m_indexes) {
    if (name.first == tracker) {
      index->Update(*event, 0);
    }
  }
}

// Has to follow Start, since before that nothing is compared or stored and the answer is false.
bool SnapshotMirror::BindTarget(const PlatformString& identity) {
  std::lock_guard lock(m_mutex);
  if (m_state != Started) {
    return false;
  }
  // ReadTarget uses m_mirrorPath as it stands, so the path is refreshed from the options first.
  PopulatePath();
  std::optional<PlatformString> kept = ReadTarget();
  if (kept && *kept == identity) {
    return false;
  }
  // Entities recorded for another target (or for an unknown one) must reach this one.
  bool cleared = false;
  if (CleanLocked() == TlmStatus::Success) {
    cleared = true;
    QUELT_LOG_INFO(GetLogger(), "Mirror target changed, mirror cleared, name: {}", m_name);
  }
  // Clearing also succeeds when the directory does not exist, so it may have to be created before
  // the identity can be written.
  if (CreatePath() == TlmStatus::Success) {
    // Written after the clearing: if the process dies in between, the old identity is still on
    // disk and the next bind clears again.
    ReplaceFile((AsPath(m_mirrorPath) / kTargetFileName).native(), identity);
  }
  return cleared;
}

std::optional<PlatformString> SnapshotMirror::ReadTarget() {
  std::ifstream file(AsPath(m_mirrorPath) / kTargetFileName, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  // One byte more than the limit, so that an oversized file shows itself: 16384 bytes are
  // accepted, while a longer file fills all 16385 and is rejected instead of being cut short.
  std::string content(kMaxTargetSize + 1, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file shorter than the buffer sets the end-of-file and fail flags, which is the normal case
  // here; only bad() signals a real read error.
  if (file.bad() || static_cast<size_t>(file.gcount()) > kMaxTargetSize) {
    return std::nullopt;
  }
  content.resize(static_cast<size_t>(file.gcount()));
  return PlatformString(std::move(content));
}

TlmStatus SnapshotMirror::Flush() {
  std::lock_guard lock(m_mutex);
  if (m_state != Started) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to flush mirror, status: {}", TlmStatus::InvalidState);
    return TlmStatus::InvalidState;
  }
  return Save();
}

bool SnapshotMirror::IsDirty() {
  std::lock_guard lock(m_mutex);
  if (m_state != Started) {
    return false;
  }
  for (const auto& [name, index] : m_indexes) {
    // The same test by which Save picks the indexes to write, so the two must change together.
    if (index->m_dirty || index->IsPurgeDue()) {
      return true;
    }
  }
  return false;
}

// Counts indexes, that is (tracker, event) pairs, not the entities in them.
size_t SnapshotMirror::Size() {
  std::lock_guard lock(m_mutex);
  return m_state == Started ? m_indexes.size() : 0;
}

// Returns what the last PopulatePath computed, so there is no path before the first Start or
// Clean.
PlatformString SnapshotMirror::GetMirrorPath() {
  std::lock_guard lock(m_mutex);
  return m_mirrorPath;
}

// An empty result can mean not started, an unknown pair or an index without entries;
// GetOldestUpdated tells the first two apart by status.
std::vector<EntityIndexEntry> SnapshotMirror::CopyIndex(const PlatformString& trackerName,
                                                        const PlatformString& eventName) {
  std::lock_guard lock(m_mutex);
  if (m_state != Started) {
    return {};
  }
  auto found = m_indexes.find(IndexName(trackerName, eventName));
  return found == m_indexes.end() ? std::vector<EntityIndexEntry>{} : found->second->CopyIndex();
}

quelt::expected<TlmTimePoint, TlmStatus> SnapshotMirror::GetOldestUpdated(
    const PlatformString& trackerName, const PlatformString& eventName) {
  std::lock_guard lock(m_mutex);
  if (m_state != Started) {
    QUELT_LOG_ERROR(GetLogger(),
                    "Failed to get last updated, trackerName: {}, eventName: {}, m status: {}",
                    trackerName, eventName, TlmStatus::InvalidState);
    return quelt::unexpected(TlmStatus::InvalidState);
  }
  auto found = m_indexes.find(IndexName(trackerName, eventName));
  if (found == m_indexes.end()) {
    QUELT_LOG_INFO(GetLogger(),
                   "Failed to get last updated, index does not exist, trackerName: {}, "
                   "eventName: {}, status: {}",
                   trackerName, eventName, TlmStatus::NotFound);
    return quelt::unexpected(TlmStatus::NotFound);
  }
  return found->second->m_oldestUpdated;
}

// Works in any state, also while stopped. The target file stays, so a later BindTarget with the
// same identity finds nothing changed.
TlmStatus SnapshotMirror::Clean() {
  std::lock_guard lock(m_mutex);
  return CleanLocked();
}

TlmStatus SnapshotMirror::CleanLocked() {
  TlmStatus status = PathExists();
  // No directory means no files, but indexes may still be in memory, so they are dropped all the
  // same.
  if (status == TlmStatus::NotFound) {
    QUELT_LOG_INFO(GetLogger(), "No mirrors to clean, path: {}", m_mirrorPath);
    m_indexes.clear();
    return TlmStatus::Success;
  }
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to clean mirror, status: {}", status);
    return status;
  }
  QUELT_LOG_INFO(GetLogger(), "Cleaning mirrors, path: {}", m_mirrorPath);
  std::error_code error;
  for (fs::directory_iterator it(AsPath(m_mirrorPath), error), end; !error && it != end;
       it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code statusError;
    bool isDirectory = entry.is_directory(statusError);
    if (!statusError && isDirectory) {
      continue;
    }
    if (!IsMirrorFile(entry.path())) {
      continue;
    }
    // Checked after the suffix, so a failing status query on an unrelated entry is passed over
    // without a log line.
    if (statusError) {
      QUELT_LOG_ERROR(GetLogger(), "Failed to call std::filesystem::is_directory, error: {}",
                      statusError.message());
      continue;
    }
    std::error_code removeError;
    bool removed = fs::remove(entry.path(), removeError);
    if (removeError) {
      QUELT_LOG_ERROR(GetLogger(), "Failed to call std::filesystem::remove, error: {}",
                      removeError.message());
      return TlmStatus::FileSystemError;
    }
    // remove returns false without an error when the file was already gone, so the loop goes on.
    if (removed) {
      QUELT_LOG_INFO(GetLogger(), "Removed mirror file, name: {}", entry.path().native());
    } else {
      QUELT_LOG_ERROR(GetLogger(), "Failed to remove mirror file, name: {}", entry.path().native());
    }
  }
  m_indexes.clear();
  return TlmStatus::Success;
}

// Recomputed at each call, so every user of the path follows the current option value. With a base
// of "/a" and the name "x" the result is "/a/x"; with the name "/b/x" it is "/b/x".
void SnapshotMirror::PopulatePath() {
  PlatformString base = m_options->ReadValue(snapshotMirrorConfig::MirrorPath);
  if (base.empty()) {
    base = quelt::FixedPath(kDefaultMirrorPath);
  }
  // An absolute name replaces the base; otherwise it is joined below it.
  m_mirrorPath = (AsPath(base) / AsPath(m_name)).native();
  QUELT_LOG_INFO(GetLogger(), "Mirrors path: {}", m_mirrorPath);
}

TlmStatus SnapshotMirror::CreatePath() {
  PopulatePath();
  fs::path path = AsPath(m_mirrorPath);
  std::error_code error;
  bool exists = fs::exists(path, error);
  if (error) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to call std::filesystem::exists, error: {}",
                    error.message());
    return TlmStatus::FileSystemError;
  }
  if (!exists) {
    // Creates missing parents as well, but the mode set below applies to the last directory alone;
    // a directory that already exists keeps its mode.
    fs::create_directories(path, error);
    if (error) {
      QUELT_LOG_ERROR(GetLogger(), "Failed to create mirrors directory, path: {}", m_mirrorPath);
      return TlmStatus::FileSystemError;
    }
    // Only the daemon reads what it delivered.
    ::chmod(path.c_str(), 0700);
    return TlmStatus::Success;
  }
  bool isDirectory = fs::is_directory(path, error);
  if (error) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to call std::filesystem::is_directory, error: {}",
                    error.message());
    return TlmStatus::FileSystemError;
  }
  if (!isDirectory) {
    QUELT_LOG_ERROR(GetLogger(), "Mirrors directory is a file, path: {}", m_mirrorPath);
    return TlmStatus::Unexpected;
  }
  return TlmStatus::Success;
}

// Unlike CreatePath it creates nothing, so cleaning a mirror that was never written leaves no
// empty directory behind.
TlmStatus SnapshotMirror::PathExists() {
  PopulatePath();
  std::error_code error;
  bool exists = fs::exists(AsPath(m_mirrorPath), error);
  if (error) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to call std::filesystem::exists, error: {}",
                    error.message());
    return TlmStatus::FileSystemError;
  }
  return exists ? TlmStatus::Success : TlmStatus::NotFound;
}

void SnapshotMirror::Load() {
  std::error_code error;
  // The order of entries is unspecified, so which of two files with the same names is read first
  // is not defined either.
  for (fs::directory_iterator it(AsPath(m_mirrorPath), error), end; !error && it != end;
       it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code statusError;
    bool isDirectory = entry.is_directory(statusError);
    // If the type cannot be determined, an entry with the right suffix is still tried; opening or
    // parsing it then decides.
    if (!statusError && isDirectory) {
      continue;
    }
    const fs::path& path = entry.path();
    if (!IsMirrorFile(path)) {
      if (statusError) {
        QUELT_LOG_ERROR(GetLogger(), "Failed to call std::filesystem::is_directory, error: {}",
                        statusError.message());
      }
      continue;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      QUELT_LOG_ERROR(GetLogger(), "Failed to open mirror file, path: {}", path.native());
      continue;
    }
    auto purge = static_cast<uint32_t>(m_options->ReadValue(snapshotMirrorConfig::PurgePeriodMin));
    auto sync = static_cast<uint32_t>(m_options->ReadValue(snapshotMirrorConfig::SyncPeriodMin));
    PlatformString tracker;
    PlatformString event;
    // Fills tracker and event from the file's content along with building the index; both are used
    // only when an index comes back.
    std::unique_ptr<EntityIndexMap> index =
        EntityIndexSerializer::FromJson(file, purge, sync, tracker, event, m_environment.clock);
    if (!index) {
      QUELT_LOG_ERROR(GetLogger(), "Failed to load mirror file, path: {}", path.native());
      file.close();
      std::error_code removeError;
      if (fs::remove(path, removeError)) {
        QUELT_LOG_INFO(GetLogger(), "Removed mirror file, name: {}", path.native());
      } else {
        QUELT_LOG_ERROR(GetLogger(), "Failed to remove mirror file, name: {}", path.native());
      }
      continue;
    }
    // The names come from the content; of two files with the same names the first read wins.
    m_indexes.emplace(IndexName(std::move(tracker), std::move(event)), std::move(index));
  }
}

TlmStatus SnapshotMirror::Save() {
  TlmStatus status = CreatePath();
  if (status != TlmStatus::Success) {
    return status;
  }
  for (auto& [name, index] : m_indexes) {
    const auto& [tracker, event] = name;
    // An index without changes is still written when a purge is due, because purging can alter
    // what belongs in the file.
    if (!index->m_dirty && !index->IsPurgeDue()) {
      QUELT_LOG_DEBUG(GetLogger(), "Skipping mirror flush, name: {}-{}", tracker, event);
      continue;
    }
    QUELT_LOG_DEBUG(GetLogger(), "Flushing mirror, name: {}-{}", tracker, event);
    PlatformString path =
        (AsPath(m_mirrorPath) / fmt::format("{}-{}{}", tracker, event, kMirrorFileSuffix)).native();
    // Purged before serializing, so that expired entries do not go into the new file.
    index->Purge();
    // Serialized to memory first, so a failure here leaves the existing file untouched and the
    // other indexes still get their turn.
    std::ostringstream text;
    TlmStatus serialized = EntityIndexSerializer::ToJson(*index, tracker, event, text);
    if (serialized != TlmStatus::Success) {
      QUELT_LOG_ERROR(GetLogger(), "Failed to serialize mirror, status: {}", serialized);
      continue;
    }
    if (!ReplaceFile(path, text.str())) {
      continue;
    }
    // Cleared only once the file is in place; after a failed write the flag stays as it was and a
    // dirty index is tried again at the next flush. The mutex is held throughout, so no update can
    // fall between the text and this line.
    index->m_dirty = false;
    QUELT_LOG_DEBUG(GetLogger(), "Flushed mirror, name: {}-{}", tracker, event);
  }
  return TlmStatus::Success;
}

bool SnapshotMirror::ReplaceFile(const PlatformString& path, const std::string& content) {
  // The old file stays whole until the new one is complete on disk.
  PlatformString temporary = path + ".tmp";
  // O_TRUNC reuses a temporary left by an interrupted run, and O_NOFOLLOW makes the open fail if
  // that name is a symbolic link.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to open mirror file, path: {}", temporary);
    return false;
  }
  const char* data = content.data();
  size_t left = content.size();
  int error = 0;
  while (left > 0) {
    // write may take less than asked: if 4096 of 10000 bytes go out, data moves on by 4096 and the
    // loop continues with the remaining 5904.
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      // Interrupted by a signal before anything was written, so the same range is tried again.
      if (errno == EINTR) {
        continue;
      }
      error = errno;
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // Must precede the rename: otherwise the new name could reach the disk before the data, and a
  // crash would leave an incomplete file in place of the old one.
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  // Closed whatever happened before, so the descriptor does not leak; an earlier error is kept as
  // the one to report.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  // Source and target share a directory, so the rename is atomic and a reader sees either the old
  // file or the new one. It is skipped after any error, which leaves the old file as it was.
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to write mirror file, path: {}, error: {}", path,
                    std::error_code(error, std::system_category()).message());
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void SnapshotMirror::ArmFlushTimer() {
  int64_t seconds = m_options->ReadValue(snapshotMirrorConfig::FlushIntervalSec);
  // Seconds become nanoseconds, which needs 64 bits: 1200 s is 1,200,000,000,000.
  m_flushTimer.Start(seconds * 1'000'000'000, 0);
}

void SnapshotMirror::OnFlushTimer() {
  std::lock_guard lock(m_mutex);
  // A callback may have been waiting for the mutex while Stop changed the state. Returning here
  // also skips the re-arming, so the timer stays quiet after Stop.
  if (m_state != Started) {
    return;
  }
  QUELT_LOG_DEBUG(GetLogger(), "Flushing mirror, name: {}", m_name);
  Save();
  // Armed after the write and whatever its outcome, so the interval counts from the end of one
  // flush and a failed one is followed by another attempt.
  ArmFlushTimer();
}

}  // namespace telemetry
