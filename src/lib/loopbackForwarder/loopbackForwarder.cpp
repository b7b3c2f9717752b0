#include "loopbackForwarder/loopbackForwarder.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/fixedPath.h"
#include "config/jsonFileStorage.h"
#include "loopbackForwarder/databaseIdentity.h"
#include "loopbackForwarder/loopbackSerializer.h"
#include "store/sqliteDb.h"
#include "store/vasqConfigCheck.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "tlmTask/tlmTask.h"
#include "tracker/eventData.h"

namespace telemetry {

namespace loopbackForwarderConfig {
const quelt::config::options::DeclareOption<const char*> VasqConfPath{
    "LoopbackForwarder/VasqConfPath", ""};
const quelt::config::options::DeclareOption<int> VasqRetryPeriod{
    "LoopbackForwarder/VasqRetryPeriod", 20, 1, 120};
const quelt::config::options::DeclareOption<bool> InitializeDb{"LoopbackForwarder/InitializeDb",
                                                               false};
const quelt::config::options::DeclareOption<const char*> SyntheticTestConfPath{
    "LoopbackForwarder/SyntheticTestConfPath", ""};
const quelt::config::options::DeclareOption<bool> EnableSnapshotMirror{
    "LoopbackForwarder/EnableSnapshotMirror", true};
const quelt::config::options::DeclareOption<int> ResyncPeriodMin{
    "LoopbackForwarder/ResyncPeriodMin", 1440, 1440, 43200};
// About two and a half seconds of the heaviest load the trackers raise.
const quelt::config::options::DeclareOption<int> QueueMaxEvents{"LoopbackForwarder/QueueMaxEvents",
                                                                100'000, 100, 10'000'000};
const quelt::config::options::DeclareOption<int> QueueMaxBytes{"LoopbackForwarder/QueueMaxBytes",
                                                               64 << 20, 1 << 20, 1 << 30};
}  // namespace loopbackForwarderConfig

const quelt::config::options::DeclareOption<bool> VasqEnabled{"Enabled", false};
const quelt::config::options::DeclareOption<const char*> VasqDbPath{"DatabasePath", ""};

namespace {

using quelt::PlatformString;
using State = LoopbackForwarder::LoopbackState;

const std::shared_ptr<quelt::log::Logger>& Log() {
  return LoopbackSerializer::GetLogger();
}

std::chrono::nanoseconds ToNanoseconds(std::chrono::milliseconds period) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(period);
}

// The longest pause between looks at a database file that is full, gone or damaged.
constexpr std::chrono::milliseconds kFileWaitLongestPause{2000};

// Seconds as the log lines print them: "20", or "0.05" for a shortened period.
double Seconds(std::chrono::milliseconds period) {
  return static_cast<double>(period.count()) / 1000.0;
}

// What a queued event holds in memory, roughly: the event and its data object, and the texts
// of its analytics properties, which are most of what grows with the event.
size_t EstimatedBytes(const TrackerEvent& event) {
  constexpr size_t kEventAndData = sizeof(TrackerEvent) + 256;
  constexpr size_t kPerProperty = 16;
  size_t bytes = kEventAndData;
  const auto& data = event.GetData();
  if (!data) {
    return bytes;
  }
  try {
    for (const EventProperty& property : event.GetProperties()) {
      bytes += kPerProperty;
      if (!property.m_address) {
        continue;
      }
      const std::type_info& type = *property.m_valueType;
      const void* value = property.m_address(*data);
      if (type == typeid(PlatformString)) {
        bytes += static_cast<const PlatformString*>(value)->size();
      } else if (type == typeid(std::optional<PlatformString>)) {
        const auto& text = *static_cast<const std::optional<PlatformString>*>(value);
        bytes += text ? text->size() : 0;
      } else if (type == typeid(std::vector<PlatformString>)) {
        for (const PlatformString& text : *static_cast<const std::vector<PlatformString>*>(value)) {
          bytes += sizeof(PlatformString) + text.size();
        }
      }
    }
  } catch (const std::exception&) {
    // A version without a table: the writer reports the event.
  }
  return bytes;
}

}  // namespace

std::string_view ToString(LoopbackForwarder::LoopbackState state) noexcept {
  switch (state) {
    case State::Stopped:
      return "Stopped";
    case State::WaitingForConfig:
      return "WaitingForConfig";
    case State::Disabled:
      return "Disabled";
    case State::Connecting:
      return "Connecting";
    case State::Connected:
      return "Connected";
    case State::Stopping:
      return "Stopping";
  }
  return "<unknown>";
}

struct LoopbackForwarder::VasqConfig {
  // Destroyed from the bottom up: the connection first, the file storage last (its load
  // handlers go with it).
  std::shared_ptr<quelt::config::FileStorage> storage;
  std::shared_ptr<quelt::config::OptionStorage> options;
  std::shared_ptr<quelt::config::StorageWatcher> watcher;
  quelt::SignalConnection connection;
};

LoopbackForwarder::LoopbackForwarder(ValidateCallback validate, SubscribeCallback subscribe,
                                     UnsubscribeCallback unsubscribe, const PlatformString& name,
                                     std::shared_ptr<quelt::config::Storage> settings,
                                     std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                                     std::shared_ptr<WendleConnector> wendleConnector,
                                     std::shared_ptr<SystemInfo> systemInfo,
                                     std::shared_ptr<QuorvLocalConfig> localConfig,
                                     std::shared_ptr<quelt::config::Storage> policySettings,
                                     Environment environment)
    : Forwarder(std::move(validate), std::move(subscribe), std::move(unsubscribe), name, Log()),
      m_environment(std::move(environment)),
      m_executor(m_environment.executor ? m_environment.executor : TlmTask::GetExecutor()),
      m_loggerGroup(loggerGroup),
      m_decorator(std::make_shared<QuorvDecorator>(loggerGroup, systemInfo)),
      m_store(m_environment.store ? m_environment.store
                                  : std::shared_ptr<store::EventStore>(
                                        store::SQLiteDb::CreateInstance(loggerGroup))),
      m_wendleConnector(std::move(wendleConnector)),
      m_localConfig(std::move(localConfig)),
      m_systemInfo(std::move(systemInfo)) {
  if (m_loggerGroup) {
    try {
      m_loggerGroup->AddLogger(Log());
    } catch (const std::exception&) {
      // A member of another group already; it keeps logging there.
    }
  }

  m_options = quelt::config::CreateOptionStorage(settings, "LoopbackForwarderOptions");
  m_options->Define(loopbackForwarderConfig::VasqConfPath);
  m_options->Define(loopbackForwarderConfig::VasqRetryPeriod);
  m_options->Define(loopbackForwarderConfig::InitializeDb);
  m_options->Define(loopbackForwarderConfig::SyntheticTestConfPath);
  m_options->Define(loopbackForwarderConfig::EnableSnapshotMirror);
  m_options->Define(loopbackForwarderConfig::ResyncPeriodMin);
  m_options->Define(loopbackForwarderConfig::QueueMaxEvents);
  m_options->Define(loopbackForwarderConfig::QueueMaxBytes);

  m_settingsWatcher = quelt::config::CreateStorageWatcher(
      m_options, {quelt::config::Key(loopbackForwarderConfig::VasqConfPath.key)});
  if (auto connection =
          m_settingsWatcher->ConnectWatchEvent([this](const quelt::config::WatchedValues&) {
            Lock lock(m_mutex);
            OnSettingsChanged(&lock);
          })) {
    m_settingsConnection = std::move(*connection);
  }

  if (m_options->ReadValue(loopbackForwarderConfig::EnableSnapshotMirror)) {
    m_mirror = std::make_shared<SnapshotMirror>(
        "loopback", settings, loggerGroup,
        SnapshotMirror::Environment{m_executor, m_environment.mirrorClock});
  }

  ReopenQueue();

  m_retryTimer = quelt::task::TimerTask(m_executor->CreateTimerTaskContext([this] {
    Lock lock(m_mutex);
    OpenDb(&lock);
  }));
  m_resyncTimer =
      quelt::task::TimerTask(m_executor->CreateTimerTaskContext([this] { EventResync(); }));

  m_workTask = quelt::task::CreateWorkTask(m_executor, [this] {
    Lock lock(m_mutex);
    QUELT_LOG_DEBUG(Log(), "Handle enabled status changes");
    OnVasqConfigChanged(&lock);
  });
  m_resyncNowTask = quelt::task::CreateWorkTask(m_executor, [this] { EventResync(); });
  m_unsubscribeTask = quelt::task::CreateWorkTask<void(PlatformString, PlatformString)>(
      m_executor, [this](const PlatformString& tracker, const PlatformString& event) {
        ConfigUnsubscribeQuorv(tracker, event);
      });
  m_openConfigTask =
      quelt::task::CreateWorkTask<void(PlatformString, uint64_t, std::shared_ptr<VasqConfig>)>(
          m_executor,
          [this](const PlatformString& path, uint64_t generation, std::shared_ptr<VasqConfig> old) {
            InstallVasqConfig(path, generation, std::move(old));
          });

  PlatformString syntheticPath =
      m_options->ReadValue(loopbackForwarderConfig::SyntheticTestConfPath);
  if (syntheticPath.empty()) {
    syntheticPath = quelt::FixedPath(kDefaultSyntheticTestConfPath);
  }
  m_syntheticTestConfig = ZolSyntheticTestConfig::CreateInstance(loggerGroup, *this, syntheticPath);
  m_latencyConfig = ZolLatencyConfig::CreateInstance(
      loggerGroup, policySettings,
      [this](const PlatformString& tracker, const PlatformString& event,
             const PlatformString& configuration) {
        ConfigSubscribe(tracker, event, configuration);
      },
      [this](const PlatformString& tracker, const PlatformString& event) {
        ConfigUnsubscribe(tracker, event);
      });
}

LoopbackForwarder::~LoopbackForwarder() {
  // Every callback below takes the lock or uses this object; none is held here.
  m_settingsConnection.Reset();
  m_openConfigTask = {};
  m_vasqConfig.reset();
  m_wendleConnection.Reset();
  m_modeConnection.Reset();
  m_workTask = {};
  m_unsubscribeTask = {};
  m_queue.reset();
  m_resyncNowTask = {};
  // The witness goes after the connection (its close would drop the connection's locks).
  m_store->Close();
  m_target = {};
  QUELT_LOG_DEBUG(Log(), "Destroyed");
  m_retryTimer = {};
  m_resyncTimer = {};
  if (m_loggerGroup && m_loggerGroup->HasLogger(Log())) {
    try {
      m_loggerGroup->RemoveLogger(Log());
    } catch (const std::exception&) {
    }
  }
}

LoopbackForwarder::LoopbackState LoopbackForwarder::GetLoopbackState() {
  Lock lock(m_mutex);
  return m_loopbackState;
}

bool LoopbackForwarder::IsBaseStartingOrStarted() const {
  return m_state == ForwarderState::Starting || m_state == ForwarderState::Started;
}

TlmStatus LoopbackForwarder::OnStart() {
  if (m_mirror) {
    TlmStatus status = m_mirror->Start();
    if (status != TlmStatus::Success) {
      QUELT_LOG_WARN(Log(), "Failed to start Quorv Snapshot Mirror, status: {}", status);
    }
  } else {
    QUELT_LOG_INFO(Log(), "Quorv Snapshot Mirror is not enabled");
  }
  if (m_wendleConnector) {
    m_wendleConnection = m_wendleConnector->Subscribe(
        [this](EnabledStatusByWendle status) { OnWendleEnableStatusChange(status); }, false);
  }
  if (m_localConfig) {
    m_modeConnection =
        m_localConfig->Subscribe([this](QuorvMode mode) { OnQuorvModeChangeCb(mode); });
  }
  OnSettingsChanged(nullptr);
  if (m_syntheticTestConfig) {
    TlmStatus status = m_syntheticTestConfig->Start();
    if (status != TlmStatus::Success) {
      QUELT_LOG_ERROR(Log(), "Failed to start synthetic test config, status: {}", status);
      return status;
    }
  }
  if (m_latencyConfig) {
    TlmStatus status = m_latencyConfig->Start();
    if (status != TlmStatus::Success) {
      QUELT_LOG_ERROR(Log(), "Failed to start zol latency config, status: {}", status);
      return status;
    }
  }
  return TlmStatus::Success;
}

TlmStatus LoopbackForwarder::OnStop(Lock& lock) {
  LoopbackState old = m_loopbackState;
  SetState(State::Stopping);
  if (m_syntheticTestConfig) {
    m_syntheticTestConfig->Stop();
  }
  if (m_latencyConfig) {
    m_latencyConfig->Stop();
  }
  m_retryTimer.Stop();
  m_resyncTimer.Stop();
  // The callbacks below take the lock; with the state Stopping they do nothing.
  lock.unlock();
  m_retryTimer.Sync();
  m_resyncTimer.Sync();
  m_wendleConnection.Reset();
  m_modeConnection.Reset();
  m_workTask.Sync();
  m_openConfigTask.Sync();
  if (old == State::Connected) {
    {
      std::lock_guard writeLock(m_writeMutex);
      m_connected = false;
    }
    m_writeCondition.notify_all();
    m_queue->Drain();
    lock.lock();
    CloseDb();
  } else {
    lock.lock();
  }
  ResetVasqConfig();
  if (m_mirror) {
    TlmStatus status = m_mirror->Stop();
    if (status != TlmStatus::Success) {
      QUELT_LOG_WARN(Log(), "Failed to stop Quorv Snapshot Mirror, status: {}", status);
    }
  }
  SetState(State::Stopped);
  return TlmStatus::Success;
}

void LoopbackForwarder::OnEvent(std::shared_ptr<TrackerEvent> event) {
  if (!event || m_loopbackState != State::Connected) {
    return;
  }
  TlmEventType type = event->GetEventType();
  if (!IsDataEventType(type)) {
    if (type == TlmEventType::SubscribeComplete && m_mirror) {
      m_mirror->ProcessNotif(event);
    }
    return;
  }
  const auto& data = event->GetData();
  if (!data || !data->GetEventDesc()) {
    return;
  }
  const EventDescriptor& desc = *data->GetEventDesc();
  std::optional<uint64_t> mirrorHash;
  if (desc.IsSnapshotEntity() && m_mirror) {
    uint64_t hash = m_decorator->GetDecoratorHash();
    if (desc.HasFlag(EventDescFlag::EnrolledUserEmail)) {
      PlatformString email = m_systemInfo ? m_systemInfo->GetEnrolledUserEmail() : "";
      hash = CombineHash(hash, TlmHash(std::string_view(email)));
    }
    if (!m_mirror->Update(hash, event)) {
      QUELT_LOG_DEBUG(Log(), "Ignoring unchanged event, tracker: {}, event: {}",
                      event->GetTrackerName(), desc.m_name);
      return;
    }
    mirrorHash = hash;
  }
  QUELT_LOG_DEBUG(Log(), "Received event, tracker: {}, event: {}", event->GetTrackerName(),
                  desc.m_name);
  // Kept for the mirror: an event the full queue refuses is not being written after all.
  std::shared_ptr<TrackerEvent> held = mirrorHash ? event : nullptr;
  if (!m_queue->AddTask(PendingWrite{std::move(event), mirrorHash}) && held) {
    m_mirror->Release(held);
  }
}

void LoopbackForwarder::ConfigSubscribe(const PlatformString& trackerName,
                                        const PlatformString& eventName,
                                        const PlatformString& configuration) {
  auto apply = [&] {
    if (!m_enabled) {
      QUELT_LOG_INFO(Log(),
                     "Loopback Forwarder is disabled, so the config subscribe call is ignored.");
      return;
    }
    ConfigSubscribeQuorv(trackerName, eventName, configuration);
  };
  // Subscribing needs the lock (the subscription table is changed under it).
  if (m_mutex.IsHeldByCurrentThread()) {
    apply();
  } else {
    Lock lock(m_mutex);
    apply();
  }
}

void LoopbackForwarder::ConfigUnsubscribe(const PlatformString& trackerName,
                                          const PlatformString& eventName) {
  bool enabled = false;
  bool held = m_mutex.IsHeldByCurrentThread();
  if (held) {
    enabled = m_enabled;
  } else {
    Lock lock(m_mutex);
    enabled = m_enabled;
  }
  if (!enabled) {
    QUELT_LOG_INFO(Log(),
                   "Loopback Forwarder is disabled, so the config unsubscribe call is ignored.");
    return;
  }
  // Unsubscribing takes the lock itself: never under it.
  if (held) {
    m_unsubscribeTask.Submit(trackerName, eventName);
  } else {
    ConfigUnsubscribeQuorv(trackerName, eventName);
  }
}

void LoopbackForwarder::OnWendleEnableStatusChange(EnabledStatusByWendle) {
  Lock lock(m_mutex);
  if (IsBaseStartingOrStarted()) {
    m_workTask.Submit();
  }
}

void LoopbackForwarder::OnQuorvModeChangeCb(QuorvMode mode) {
  Lock lock(m_mutex);
  if (IsBaseStartingOrStarted()) {
    QUELT_LOG_DEBUG(Log(), "Quorv Mode is changed to: {}", mode);
    m_workTask.Submit();
  }
}

PlatformString LoopbackForwarder::ReadVasqConfPath() {
  PlatformString path = m_options->ReadValue(loopbackForwarderConfig::VasqConfPath);
  return path.empty() ? PlatformString(quelt::FixedPath(kDefaultVasqConfPath)) : path;
}

void LoopbackForwarder::OnSettingsChanged(Lock* lock) {
  if (!IsBaseStartingOrStarted()) {
    return;
  }
  if (m_loopbackState == State::Stopping) {
    m_changePending = true;
    return;
  }
  PlatformString path = ReadVasqConfPath();
  if (path == m_vasqConfPath) {
    return;
  }
  QUELT_LOG_DEBUG(Log(), "Settings changed, loopbackState: {}", m_loopbackState);
  m_vasqConfPath = std::move(path);
  OpenVasqConfig(lock);
}

void LoopbackForwarder::OpenVasqConfig(Lock*) {
  QUELT_LOG_DEBUG(Log(), "Opening VASQ config, path: {}, loopbackState: {}", m_vasqConfPath,
                  m_loopbackState);
  if (!IsBaseStartingOrStarted() || m_loopbackState == State::Stopping) {
    return;
  }
  // Opening reads the file under the storage's lock, and its reloads call back under that
  // lock into this one: the file is opened on the executor, where no lock is held, and the
  // forwarding stays as it is until the new file has been read.
  uint64_t generation = ++m_vasqGeneration;
  m_openConfigTask.Submit(m_vasqConfPath, generation, std::move(m_vasqConfig));
}

std::shared_ptr<LoopbackForwarder::VasqConfig> LoopbackForwarder::MakeVasqConfig(
    const PlatformString& path, uint64_t generation) {
  auto config = std::make_shared<VasqConfig>();
  // Every load decides again, whether or not a value changed: the trust in the file is checked
  // anew each time (another file may be at the path with the same content).
  auto loaded = [this, generation](const quelt::config::FileLoadMessages&) {
    Lock lock(m_mutex);
    if (generation == m_vasqGeneration) {
      m_vasqLoadError.clear();
      OnVasqConfigChanged(&lock);
    }
  };
  auto rejected = [this, generation, path](const quelt::config::FileLoadMessages& messages) {
    Lock lock(m_mutex);
    if (generation != m_vasqGeneration) {
      return;
    }
    PlatformString reason = messages.empty() ? PlatformString("unknown") : messages.front().text;
    if (reason != m_vasqLoadError) {
      QUELT_LOG_WARN(Log(), "VASQ config not applied, the last good one is kept, path: {}, "
                     "reason: {}", path, reason);
      m_vasqLoadError = std::move(reason);
    }
    OnVasqConfigChanged(&lock);
  };
  config->storage = quelt::config::OpenJsonFileStorage(
      std::filesystem::path(static_cast<const std::string&>(path)), loaded, rejected, m_executor,
      {}, {});
  config->options = quelt::config::CreateOptionStorage(config->storage, "VasqConfigOptions");
  config->options->Define(VasqEnabled);
  config->options->Define(VasqDbPath);
  config->watcher = quelt::config::CreateStorageWatcher(
      config->options, {quelt::config::Key(VasqEnabled.key), quelt::config::Key(VasqDbPath.key)});
  if (auto connection = config->watcher->ConnectWatchEvent(
          [this, generation](const quelt::config::WatchedValues&) {
            Lock lock(m_mutex);
            if (generation == m_vasqGeneration) {
              OnVasqConfigChanged(&lock);
            }
          })) {
    config->connection = std::move(*connection);
  }
  return config;
}

void LoopbackForwarder::InstallVasqConfig(const PlatformString& path, uint64_t generation,
                                          std::shared_ptr<VasqConfig> old) {
  // Waits for the old watcher's callback, which takes the lock.
  old.reset();
  std::shared_ptr<VasqConfig> config = MakeVasqConfig(path, generation);
  Lock lock(m_mutex);
  if (generation != m_vasqGeneration || !IsBaseStartingOrStarted()) {
    // Outdated: let go of it once the lock is released (its callbacks take the lock).
    lock.unlock();
    return;
  }
  m_vasqConfig = std::move(config);
  OnVasqConfigChanged(&lock);
}

void LoopbackForwarder::OnVasqConfigChanged(Lock* lock) {
  // Without a configuration a new one is being opened; it decides once it has been read.
  if (!IsBaseStartingOrStarted() || !m_vasqConfig) {
    return;
  }
  if (m_loopbackState == State::Stopping) {
    // In the middle of another change, which released the lock to wait: decided once that
    // one is done.
    m_changePending = true;
    return;
  }
  ApplyVasqConfig(lock);
  while (m_changePending && IsBaseStartingOrStarted() && m_loopbackState != State::Stopping) {
    m_changePending = false;
    OnSettingsChanged(lock);
    if (m_vasqConfig) {
      ApplyVasqConfig(lock);
    }
  }
}

void LoopbackForwarder::ApplyVasqConfig(Lock* lock) {
  // Another program's file names the database a root daemon opens: trusted only as root's,
  // checked at every reload; the reason of a refusal is logged when the verdict changes.
  TlmStatus check = store::CheckVasqConfigFile(m_vasqConfPath, nullptr);
  if (check != m_vasqCheck) {
    if (check != TlmStatus::Success && check != TlmStatus::NotFound) {
      check = store::CheckVasqConfigFile(m_vasqConfPath, Log());
    } else if (m_vasqCheck != TlmStatus::Success && m_vasqCheck != TlmStatus::NotFound &&
               check == TlmStatus::Success) {
      QUELT_LOG_INFO(Log(), "VASQ config trusted again, path: {}", m_vasqConfPath);
    }
    m_vasqCheck = check;
  }
  bool trusted = check == TlmStatus::Success;
  bool enabled = trusted && m_vasqConfig->options->ReadValue(VasqEnabled);
  if (enabled) {
    enabled = m_wendleConnector &&
              m_wendleConnector->GetEnabledStatus() == EnabledStatusByWendle::Enabled &&
              m_localConfig && m_localConfig->GetQuorvMode() == QuorvMode::ZOL;
  }
  PlatformString dbPath = trusted ? m_vasqConfig->options->ReadValue(VasqDbPath) : PlatformString();
  if (enabled && store::CheckVasqDatabasePath(dbPath, Log()) != TlmStatus::Success) {
    enabled = false;
  }
  QUELT_LOG_DEBUG(Log(), "VASQ config changed, enabled: {}", enabled);
  if (enabled == m_enabled && dbPath == m_dbPath) {
    return;
  }
  QUELT_LOG_DEBUG(Log(), "VASQ config changed, loopbackState: {}", m_loopbackState);
  m_enabled = enabled;
  m_dbPath = std::move(dbPath);
  if (enabled) {
    StopForwarding(lock, State::Connecting);
    ReopenQueue();
    OpenDb(lock);
  } else {
    StopForwarding(lock, State::Disabled);
    QUELT_LOG_INFO(Log(), "Forwarding disabled, loopbackState: {}", m_loopbackState);
  }
}

void LoopbackForwarder::ResetVasqConfig() {
  m_changePending = false;
  m_vasqCheck = TlmStatus::NotFound;
  m_vasqLoadError.clear();
  m_vasqConfPath.clear();
  m_enabled = false;
  m_dbPath.clear();
}

void LoopbackForwarder::ReopenQueue() {
  // A drained queue refuses items for good; a fresh one takes the next connection's events.
  if (m_queue) {
    m_overflowBefore += m_queue->GetDroppedCount();
  }
  const auto maxEvents =
      static_cast<size_t>(m_options->ReadValue(loopbackForwarderConfig::QueueMaxEvents));
  const auto maxBytes =
      static_cast<size_t>(m_options->ReadValue(loopbackForwarderConfig::QueueMaxBytes));
  m_queue = std::make_unique<TaskQueue<PendingWrite>>(
      [this](std::vector<PendingWrite>& run) { WriteRun(run); }, m_executor,
      TaskQueueOptions{
          .maxItems = maxEvents, .maxBytes = maxBytes, .maxBatch = kRunRows, .linger = kRunLinger},
      [](const PendingWrite& write) { return EstimatedBytes(*write.event); },
      [this, maxEvents, maxBytes](uint64_t dropped) {
        OnQueueOverflow(dropped, maxEvents, maxBytes);
      });
}

uint64_t LoopbackForwarder::GetOverflowCount() {
  Lock lock(m_mutex);
  return m_overflowBefore + (m_queue ? m_queue->GetDroppedCount() : 0);
}

void LoopbackForwarder::OnQueueOverflow(uint64_t dropped, size_t maxEvents, size_t maxBytes) {
  QUELT_LOG_WARN(Log(), "Dropped {} events, the write queue was full (at most {} events, {} bytes)",
                 dropped, maxEvents, maxBytes);
}

void LoopbackForwarder::ArmRetryTimer() {
  std::chrono::milliseconds period = m_environment.retryPeriod.value_or(
      std::chrono::seconds(m_options->ReadValue(loopbackForwarderConfig::VasqRetryPeriod)));
  m_retryTimer.Start(ToNanoseconds(period).count(), 0);
}

void LoopbackForwarder::OpenDb(Lock*) {
  if (!IsBaseStartingOrStarted()) {
    return;
  }
  if (m_loopbackState != State::Connecting) {
    QUELT_LOG_DEBUG(Log(), "Can not open in this state, loopbackState: {}", m_loopbackState);
    return;
  }
  std::chrono::milliseconds retry = m_environment.retryPeriod.value_or(
      std::chrono::seconds(m_options->ReadValue(loopbackForwarderConfig::VasqRetryPeriod)));
  if (!m_options->ReadValue(loopbackForwarderConfig::InitializeDb)) {
    std::error_code error;
    bool exists = std::filesystem::exists(
        std::filesystem::path(static_cast<const std::string&>(m_dbPath)), error);
    if (error) {
      QUELT_LOG_ERROR(Log(), "Failed to call std::filesystem::exists, error: {}", error.message());
    }
    if (error || !exists) {
      QUELT_LOG_WARN(Log(),
                     "Could not find VASQ database, retrying, path: {}, retry: {}s, "
                     "loopbackState: {}",
                     m_dbPath, Seconds(retry), m_loopbackState);
      ArmRetryTimer();
      return;
    }
  }
  TlmStatus status = m_store->Open(m_dbPath, {kDomain});
  if (status != TlmStatus::Success) {
    QUELT_LOG_WARN(Log(),
                   "Could not open VASQ database, retrying, path: {}, retry: {}s, loopbackState: "
                   "{}, status: {}",
                   m_dbPath, Seconds(retry), m_loopbackState, status);
    ArmRetryTimer();
    return;
  }
  PlatformString identity = DatabaseFileIdentity(m_dbPath);
  if (m_mirror) {
    // What the mirror remembers was written into one particular database file: another path,
    // or a file the agent made anew, must receive every entity again.
    if (m_mirror->BindTarget(identity)) {
      QUELT_LOG_INFO(Log(), "Snapshot mirror cleared for a new database, path: {}", m_dbPath);
    }
  }
  SetState(State::Connected);
  {
    std::lock_guard writeLock(m_writeMutex);
    // No handler runs: the queue is new, and no event was taken before this state.
    m_target = WriteTarget{m_dbPath, DatabaseWitness(m_dbPath), std::nullopt,
                           m_options->ReadValue(loopbackForwarderConfig::InitializeDb), false};
    m_episode = {};
    m_connected = true;
    m_abandonQueue = false;
  }
  QUELT_LOG_INFO(Log(), "Opened VASQ database, path: {}, loopbackState: {}", m_dbPath,
                 m_loopbackState);
  EventSubscribe();
}

void LoopbackForwarder::CloseDb() {
  QUELT_LOG_DEBUG(Log(), "Closing VASQ database, loopbackState: {}", m_loopbackState);
  m_store->Close();
  {
    // After the connection: the handler is done (the queue was drained).
    std::lock_guard writeLock(m_writeMutex);
    m_target.witness.Reset();
  }
  QUELT_LOG_DEBUG(Log(), "Closed VASQ database, loopbackState: {}", m_loopbackState);
}

void LoopbackForwarder::StopForwarding(Lock* lock, LoopbackState newState) {
  if (m_loopbackState != State::Connecting && m_loopbackState != State::Connected) {
    QUELT_LOG_DEBUG(Log(), "Forwarding already stopped, loopbackState: {}", m_loopbackState);
    SetState(newState);
    return;
  }
  QUELT_LOG_DEBUG(Log(), "Stopping forwarding, loopbackState: {}", m_loopbackState);
  LoopbackState old = m_loopbackState;
  SetState(State::Stopping);
  if (old == State::Connecting) {
    m_retryTimer.Stop();
    // A retry waiting for the lock finds the state Stopping and does nothing.
    if (lock) {
      lock->unlock();
      m_retryTimer.Sync();
      lock->lock();
    }
  } else {
    {
      std::lock_guard writeLock(m_writeMutex);
      m_connected = false;
    }
    m_writeCondition.notify_all();
    // Events still queued are written (rule 4); new ones are refused from now on.
    if (lock) {
      lock->unlock();
      m_queue->Drain();
      lock->lock();
    }
    CloseDb();
  }
  EventUnsubscribe();
  SetState(newState);
  QUELT_LOG_INFO(Log(), "Stopped forwarding, loopbackState: {}", m_loopbackState);
}

void LoopbackForwarder::EventSubscribe() {
  AtomicSubscribeAll(PropertiesDescType::Quorv);
  if (m_syntheticTestConfig) {
    PlatformString configuration = m_syntheticTestConfig->GetConfig();
    if (!configuration.empty()) {
      ConfigSubscribe("HttpTracker", "http_https_url_test", configuration);
    }
  }
  if (m_latencyConfig) {
    m_latencyConfig->CheckConfigSubscribe();
  }
  ArmResyncTimer(false);
}

void LoopbackForwarder::EventUnsubscribe() {
  AtomicUnsubscribeAll();
  m_resyncTimer.Stop();
}

void LoopbackForwarder::ArmResyncTimer(bool again) {
  auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::chrono::microseconds period =
      m_environment.resyncPeriod
          ? std::chrono::microseconds(*m_environment.resyncPeriod)
          : std::chrono::microseconds(std::chrono::minutes(
                m_options->ReadValue(loopbackForwarderConfig::ResyncPeriodMin)));
  TlmTimePoint due = now + period;
  if (again) {
    QUELT_LOG_DEBUG(Log(), "Re-starting snapshot resync timer, due: {}", FormatTimePoint(due));
  } else {
    QUELT_LOG_DEBUG(Log(), "Starting snapshot resync timer, due: {}", FormatTimePoint(due));
  }
  if (m_environment.resyncPeriod) {
    m_resyncTimer.Start(ToNanoseconds(*m_environment.resyncPeriod).count(), 0);
  } else {
    m_resyncTimer.StartAbsolute(due);
  }
}

void LoopbackForwarder::EventResync() {
  Lock lock(m_mutex);
  if (m_state != ForwarderState::Started || m_loopbackState != State::Connected) {
    return;
  }
  QUELT_LOG_INFO(Log(), "Re-syncing snapshot entities");
  AtomicQuorvResync();
  ArmResyncTimer(true);
}

TlmStatus LoopbackForwarder::PutRecord(const std::string& record, int64_t seconds) {
  TlmStatus status = TlmStatus::Unexpected;
  // Rows are never replaced: a key left by an earlier run in the same second is skipped.
  for (uint32_t conflicts = 0; conflicts <= m_environment.writeRetry.keyConflicts; ++conflicts) {
    ++m_writeCounter;
    m_rowKey.clear();
    fmt::format_to(std::back_inserter(m_rowKey), "_tressil_r_{}_{}_morva", seconds, m_writeCounter);
    status = m_store->Insert(kDomain, m_rowKey, record);
    if (status != TlmStatus::AlreadyExists) {
      return status;
    }
  }
  return status;
}

bool LoopbackForwarder::IsConnectedForWrites() {
  std::lock_guard writeLock(m_writeMutex);
  return m_connected;
}

bool LoopbackForwarder::PauseWhileConnected(std::chrono::milliseconds pause) {
  std::unique_lock writeLock(m_writeMutex);
  m_writeCondition.wait_for(writeLock, pause, [this] { return !m_connected; });
  return m_connected;
}

void LoopbackForwarder::ReleaseMirror(const PendingWrite& write) {
  if (m_mirror && write.mirrorHash) {
    m_mirror->Release(write.event);
  }
}

void LoopbackForwarder::DropWrite(const PendingWrite& write, TlmStatus status, uint32_t attempts) {
  ReleaseMirror(write);
  const TrackerEvent& event = *write.event;
  uint64_t dropped = ++m_droppedWrites;
  QUELT_LOG_ERROR(Log(),
                  "Failed to write event to database, tracker: {}, event: {}, status: {}, "
                  "attempts: {}, dropped: {}",
                  event.GetTrackerName(), event.GetEventName(), status, attempts, dropped);
}

void LoopbackForwarder::DropAbandoned(std::span<const RunRow> rows) {
  if (rows.empty()) {
    return;
  }
  for (const RunRow& row : rows) {
    ReleaseMirror(*row.write);
  }
  uint64_t dropped = m_droppedWrites += rows.size();
  const TrackerEvent& first = *rows.front().write->event;
  QUELT_LOG_ERROR(Log(),
                  "Dropped {} events, database not writable while forwarding stops, first "
                  "tracker: {}, event: {}, dropped: {}",
                  rows.size(), first.GetTrackerName(), first.GetEventName(), dropped);
}

namespace {

// Failures that last until something outside changes: waited for without limit (rule 4c).
bool WaitsOut(TlmStatus status) {
  return status == TlmStatus::Timeout || status == TlmStatus::FileSystemError ||
         status == TlmStatus::InvalidFile || status == TlmStatus::NotFound;
}

std::string_view WaitReason(TlmStatus status) {
  switch (status) {
    case TlmStatus::Timeout:
      return "locked by another connection";
    case TlmStatus::FileSystemError:
      return "its volume is full";
    case TlmStatus::InvalidFile:
      return "the file is damaged (malformed, or not a database)";
    case TlmStatus::NotFound:
      return "the file is gone";
    default:
      return "write failed";
  }
}

}  // namespace

void LoopbackForwarder::BeginWriteEpisode(TlmStatus status, size_t events) {
  ++m_episode.attempts;
  if (m_episode.active && m_episode.status == status) {
    return;
  }
  if (!m_episode.active) {
    m_episode.active = true;
    m_episode.start = std::chrono::steady_clock::now();
  }
  m_episode.status = status;
  QUELT_LOG_ERROR(Log(),
                  "Can not write to VASQ database, waiting, path: {}, reason: {}, status: {}, "
                  "events in run: {}",
                  m_target.path, WaitReason(status), status, events);
}

void LoopbackForwarder::EndWriteEpisode() {
  if (!m_episode.active) {
    return;
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - m_episode.start);
  QUELT_LOG_INFO(Log(),
                 "Writing to VASQ database again, path: {}, waited: {}s, failed attempts: {}, "
                 "last reason: {}",
                 m_target.path, Seconds(waited), m_episode.attempts, WaitReason(m_episode.status));
  m_episode = {};
}

TlmStatus LoopbackForwarder::CheckDatabase() {
  WriteTarget& target = m_target;
  std::string_view reason;
  if (target.witness.NamedBy(target.path)) {
    if (!target.witness.LooksLikeDatabase()) {
      target.damaged = true;
      return TlmStatus::InvalidFile;
    }
    if (target.wal && WalFileIdentity(target.path) != target.wal) {
      reason = "its write-ahead log was removed";
    } else if (target.damaged) {
      reason = "the file was damaged";
    } else {
      return TlmStatus::Success;
    }
  } else {
    struct stat named {};
    const bool missing = ::lstat(target.path.c_str(), &named) != 0;
    if (missing && !target.create) {
      return TlmStatus::NotFound;
    }
    reason = missing ? "the file was gone and is made anew" : "another file is at the path";
  }
  // What this connection holds is no longer what the agent reads: the connection closes first,
  // then the witness (its close would drop the connection's locks), then both open anew.
  m_store->Close();
  target.witness.Reset();
  TlmStatus status = m_store->Open(target.path, {kDomain});
  if (status != TlmStatus::Success) {
    // Tried again before the next attempt: nothing is held, so the path is opened again.
    return TlmStatus::InvalidFile;
  }
  target.witness = DatabaseWitness(target.path);
  target.wal.reset();
  target.damaged = false;
  ++m_reopens;
  if (std::exchange(target.reopenedUnused, true)) {
    // Another try at a file that has taken nothing since the last reopen (another connection
    // still held the index of a log that went, say): the mirror is clear and the resync asked.
    QUELT_LOG_DEBUG(Log(), "VASQ database opened again by its path, path: {}, reason: {}",
                    target.path, reason);
    return TlmStatus::Success;
  }
  bool cleared = false;
  if (m_mirror) {
    // Entities written into the file (or log) that went must reach this one again.
    cleared = m_mirror->BindTarget(DatabaseFileIdentity(target.path));
    if (!cleared && m_mirror->Clean() == TlmStatus::Success) {
      cleared = true;
    }
  }
  QUELT_LOG_WARN(Log(),
                 "VASQ database opened again by its path, path: {}, reason: {}, mirror "
                 "cleared: {}, re-syncing snapshot entities",
                 target.path, reason, cleared);
  m_resyncNowTask.Submit();
  return TlmStatus::Success;
}

TlmStatus LoopbackForwarder::WriteRows(std::span<RunRow> rows) {
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  const uint64_t counter = m_writeCounter;
  TlmStatus status = m_store->WriteTransaction([&] {
    // Taken inside the first transaction, while this connection holds its write-ahead log open:
    // once the rows are committed others may see them, and one removing the log then must find
    // the identity already known.
    if (!m_target.wal) {
      m_target.wal = WalFileIdentity(m_target.path);
    }
    for (const RunRow& row : rows) {
      if (TlmStatus put = PutRecord(row.record, seconds); put != TlmStatus::Success) {
        return put;
      }
    }
    return TlmStatus::Success;
  });
  if (status != TlmStatus::Success) {
    // Nothing of the transaction stayed: its keys are free again.
    m_writeCounter = counter;
    return status;
  }
  m_target.reopenedUnused = false;
  // Only now do the entities count as written, and the record of it is saved at once: a crash
  // must not make the next start write them a second time.
  if (m_mirror) {
    bool committed = false;
    for (const RunRow& row : rows) {
      if (row.write->mirrorHash) {
        m_mirror->Commit(*row.write->mirrorHash, row.write->event);
        committed = true;
      }
    }
    if (committed) {
      m_mirror->Flush();
    }
  }
  return TlmStatus::Success;
}

TlmStatus LoopbackForwarder::WriteWithRetries(std::span<RunRow> rows, uint32_t maxAttempts,
                                              uint32_t& attempts) {
  const WriteRetry& retry = m_environment.writeRetry;
  std::chrono::milliseconds pause = retry.firstPause;
  auto attempt = [&] {
    TlmStatus status = CheckDatabase();
    if (status == TlmStatus::Success) {
      status = WriteRows(rows);
      if (status == TlmStatus::InvalidFile) {
        // Damaged as the connection reads it, though the file still begins as a database does:
        // what the connection holds (a log's shared index, a cached page) may be what is wrong,
        // so the next attempt opens the path again.
        m_target.damaged = true;
      }
    }
    ++attempts;
    if (status == TlmStatus::Success) {
      EndWriteEpisode();
    }
    return status;
  };
  for (;;) {
    TlmStatus status = attempt();
    if (status == TlmStatus::Success || !IsConnectedForWrites()) {
      return status;
    }
    // A database that is locked, full, gone or damaged is waited for as long as it takes, with
    // one line when the wait begins and one when it ends.
    const bool waits = WaitsOut(status);
    if (!waits && attempts >= maxAttempts) {
      return status;
    }
    if (waits) {
      BeginWriteEpisode(status, rows.size());
    } else {
      const RunRow& first = rows.front();
      QUELT_LOG_WARN(Log(),
                     "Failed to write events to database, retrying, events: {}, tracker: {}, "
                     "event: {}, status: {}, attempt: {}, retry: {}ms",
                     rows.size(), first.write->event->GetTrackerName(),
                     first.write->event->GetEventName(), status, attempts, pause.count());
    }
    if (!PauseWhileConnected(pause)) {
      // Forwarding stops: one last attempt before the database closes.
      return attempt();
    }
    // The file's own troubles cost a look at it per attempt: looked at often enough that a
    // database back at the path gets its rows within seconds.
    const std::chrono::milliseconds longest =
        status == TlmStatus::Timeout ? retry.longestPause
                                     : std::min(retry.longestPause, kFileWaitLongestPause);
    pause = std::min(pause * 2, longest);
  }
}

void LoopbackForwarder::WriteRun(std::vector<PendingWrite>& run) {
  // The records first, so that the transaction holds the write lock only for its inserts.
  std::vector<RunRow> rows;
  rows.reserve(run.size());
  for (const PendingWrite& write : run) {
    const std::shared_ptr<TrackerEvent>& event = write.event;
    quelt::expected<std::string, TlmStatus> record = quelt::unexpected(TlmStatus::Unexpected);
    try {
      record = LoopbackSerializer::SerializeEvent(event, m_decorator, m_systemInfo);
    } catch (const std::exception&) {
      // Only data events are queued; a failure is reported like any other below.
    }
    if (!record) {
      QUELT_LOG_ERROR(Log(), "Failed to serialize event, tracker: {}, event: {}",
                      event->GetTrackerName(), event->GetEventName());
      ReleaseMirror(write);
      continue;
    }
    if (Log()->IsEnabled(quelt::log::Level::Trace)) {
      QUELT_LOG_TRACE(Log(), "Event serialized string: {}",
                      LoopbackSerializer::MaskRecordForLog(*record));
    }
    rows.push_back(RunRow{&write, std::move(*record)});
  }
  if (rows.empty()) {
    return;
  }
  auto abandoned = [this] {
    std::lock_guard writeLock(m_writeMutex);
    return m_abandonQueue;
  };
  // The stop waits for this queue: once a write has failed during it, the rest is dropped
  // rather than each tried.
  auto abandonIfStopping = [this] {
    std::lock_guard writeLock(m_writeMutex);
    if (!m_connected) {
      m_abandonQueue = true;
    }
  };
  if (abandoned()) {
    DropAbandoned(rows);
    return;
  }

  const uint32_t maxAttempts = std::max<uint32_t>(m_environment.writeRetry.attempts, 1);
  uint32_t attempts = 0;
  TlmStatus status = WriteWithRetries(rows, maxAttempts, attempts);
  if (status == TlmStatus::Success) {
    return;
  }
  if (rows.size() == 1 || !IsConnectedForWrites()) {
    for (const RunRow& row : rows) {
      DropWrite(*row.write, status, attempts);
    }
    abandonIfStopping();
    return;
  }
  // A run that keeps failing may fail for one of its rows: each row gets an attempt of its
  // own, so that only the rows that fail are lost.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (abandoned()) {
      DropAbandoned(std::span<const RunRow>(rows).subspan(i));
      break;
    }
    uint32_t rowAttempts = attempts;
    TlmStatus rowStatus =
        WriteWithRetries(std::span(rows).subspan(i, 1), attempts + 1, rowAttempts);
    if (rowStatus != TlmStatus::Success) {
      DropWrite(*rows[i].write, rowStatus, rowAttempts);
      abandonIfStopping();
    }
  }
}

}  // namespace telemetry
