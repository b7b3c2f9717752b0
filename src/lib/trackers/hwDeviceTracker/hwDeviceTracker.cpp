/*
 * Drives the inventory with two timers that re-arm themselves, turns records into events, and
 * keeps the two device maps in a JSON file. OnStart arms the timers; each callback locks the
 * mutex, checks the state, does its work and sets its next run. A record leaves as a full or a
 * deletion event depending on its active state, both when it is raised and when a new subscriber
 * asks for the current state. FlushCacheToDisk settles the cache path itself, whereas LoadCache
 * relies on CreateCachePath having run before it.
 */
#include "trackers/hwDeviceTracker/hwDeviceTracker.h"

#include <fmt/chrono.h>

#include <chrono>
#include <utility>
#include <vector>

#include "base/fixedPath.h"
#include "base/peerText.h"
#include "base/weakMethod.h"
#include "tlmTask/tlmTask.h"
#include "trackers/hwDeviceTracker/hwDeviceData.h"
#include "trackers/hwDeviceTracker/hwDeviceTrackerMacos.h"
#include "trackers/trackerCommon/cacheFolder.h"

namespace telemetry {

// These names are part of the file format. After a rename, ReadDevices would find no array in an
// existing cache file and load nothing, without reporting an error.
const char* const JSON_KEY_TRACKED_DEVICE = "trackedDevices";
const char* const JSON_KEY_DELETED_DEVICE = "deletedDevices";

const std::shared_ptr<quelt::log::Logger> HWDeviceTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::HWDeviceTracker");

// OnSubscribeForwarder looks its subscription up by this same event name, so the two texts must
// change together.
const EventDescriptorList HWDeviceTracker::s_eventsDesc = {
    MakeEventDescriptor<HWDeviceData>("device_hardware", EventKind::SnapshotEntity,
                                      "device_hardware", 0),
};

namespace {

using Json = nlohmann::json;

// 64 bits wide so that the products with an int number of seconds are computed in 64 bits: 1200 s
// gives 1,200,000,000,000 ns, far beyond a 32-bit int.
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr mode_t kCacheFileMode = 0644;

// The records of one array of the document.
void ReadDevices(const Json& document, const char* key, EntityActiveState state,
                 HWDeviceTracker::DeviceMap& devices) {
  // A missing key or a value of another type counts as an empty list, so a document with only one
  // of the two arrays still loads.
  const auto list = document.find(key);
  if (list == document.end() || !list->is_array()) {
    return;
  }
  for (const Json& element : *list) {
    auto device = std::make_shared<macos::HWDeviceMacos>();
    if (device->FromJson(element) != TlmStatus::Success) {
      continue;
    }
    // The array a record stands in decides its state, replacing whatever FromJson left there.
    device->m_activeState = state;
    const quelt::PlatformString id = device->m_deviceId;
    devices[id] = std::move(device);
  }
}

// The map is unordered, so the order of the records may differ from one file to the next even when
// the inventory is the same.
Json WriteDevices(const HWDeviceTracker::DeviceMap& devices) {
  Json list = Json::array();
  for (const auto& [id, device] : devices) {
    list.push_back(device->ToJson());
  }
  return list;
}

}  // namespace

std::shared_ptr<HWDeviceTracker> HWDeviceTracker::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers) {
  return std::make_shared<macos::HWDeviceTrackerMacos>(name, std::move(settings),
                                                       std::move(loggers));
}

HWDeviceTracker::HWDeviceTracker(const quelt::PlatformString& name,
                                 std::shared_ptr<quelt::config::Storage> settings,
                                 std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                 std::shared_ptr<quelt::task::TaskExecutor> executor)
    : Tracker(name, HWDeviceTrackerDiag::s_logger),
      m_loggers(std::move(loggers)),
      m_executor(executor ? std::move(executor) : TlmTask::GetExecutor()) {
  // The parameter has been moved from by now, so the member is used. The logger is one static
  // object shared by the trackers, which is why the destructor takes it out of the group again.
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
  }
  m_options = quelt::config::CreateOptionStorage(settings, "HWDeviceTrackerOptions", 0);
  m_options->Define(hwDeviceTrackerConfig::RefreshIntervalSec);
  QUELT_LOG_INFO(m_logger, "Refresh interval in HWDeviceTracker: {}(s)",
                 m_options->ReadValue(hwDeviceTrackerConfig::RefreshIntervalSec));
  m_options->Define(hwDeviceTrackerConfig::NonPresentDeviceDeletePeriodSecs);
  QUELT_LOG_INFO(m_logger, "Non-Present Device Delete Period in HWDeviceTracker: {}(s)",
                 m_options->ReadValue(hwDeviceTrackerConfig::NonPresentDeviceDeletePeriodSecs));
  m_options->Define(hwDeviceTrackerConfig::FlushIntervalSec);
  QUELT_LOG_INFO(m_logger, "Flush interval in HWDeviceTracker: {}(s)",
                 m_options->ReadValue(hwDeviceTrackerConfig::FlushIntervalSec));
  // Only defined here: CreateCachePath reads the value each time it settles the folder.
  m_options->Define(hwDeviceTrackerConfig::CachePathTest);
}

HWDeviceTracker::~HWDeviceTracker() {
  // After an OnStop both handles are empty already; this covers a tracker destroyed without one.
  m_flushTask = quelt::task::TimerTask();
  m_refreshTask = quelt::task::TimerTask();
  if (m_loggers) {
    m_loggers->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& HWDeviceTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

TlmStatus HWDeviceTracker::OnInit() {
  return TlmStatus::Success;
}

TlmStatus HWDeviceTracker::OnStart() {
  m_refreshTask = quelt::task::TimerTask(
      m_executor->CreateTimerTaskContext(quelt::WeakMethod(this, &HWDeviceTracker::OnRefresh)));
  // The first timed refresh comes a full interval after the start, 3600 s by default, not at once.
  ReschedRefreshTask();
  m_flushTask = quelt::task::TimerTask(
      m_executor->CreateTimerTaskContext(quelt::WeakMethod(this, &HWDeviceTracker::OnFlush)));
  const int flushSeconds = m_options->ReadValue(hwDeviceTrackerConfig::FlushIntervalSec);
  // Only the first flush is set up here; OnFlush rereads the interval and arms the timer for each
  // later one.
  m_flushTask.Start(flushSeconds * kNanosecondsPerSecond, 0);
  return TlmStatus::Success;
}

void HWDeviceTracker::OnStop(Lock& lock) {
  m_refreshTask.Stop();
  m_flushTask.Stop();
  // A callback that is running may be waiting for the mutex: it finds the tracker Stopping and
  // returns without arming its timer again.
  lock.unlock();
  m_refreshTask.Sync();
  m_flushTask.Sync();
  // The caller handed over a held lock and gets it back held. Both callbacks have finished by now,
  // so the handles can be dropped and the maps written without one of them interfering.
  lock.lock();
  m_flushTask = quelt::task::TimerTask();
  m_refreshTask = quelt::task::TimerTask();
  // Writes nothing when the inventory is unchanged. A failure is only logged, as no timer is left
  // to try again.
  FlushCacheToDisk();
}

void HWDeviceTracker::ReschedRefreshTask() {
  const int seconds = m_options->ReadValue(hwDeviceTrackerConfig::RefreshIntervalSec);
  // The delay counts from this call, which OnRefresh makes after its work: with 3600 s and a
  // refresh that takes 10 s, refreshes start about 3610 s apart.
  const auto due = TlmTimeNow() + std::chrono::seconds(seconds);
  m_refreshTask.StartAbsolute(due);
  QUELT_LOG_INFO(m_logger, "Started timer task to refresh device inventory, due time: {}s",
                 seconds);
}

void HWDeviceTracker::OnRefresh() {
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return;
  }
  // The status is not looked at: the timer is armed again either way, so a failed refresh gets
  // another try after the usual interval.
  UpdateDeviceInventory();
  ReschedRefreshTask();
}

void HWDeviceTracker::OnFlush() {
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return;
  }
  FlushCacheToDisk();
  const int seconds = m_options->ReadValue(hwDeviceTrackerConfig::FlushIntervalSec);
  QUELT_LOG_INFO(m_logger, "Started timer task to flush device inventory cache to disk, due time: {}",
                 std::chrono::seconds(seconds));
  // Armed again whether or not the file was written, which is what gives a failed write its next
  // attempt.
  m_flushTask.Start(seconds * kNanosecondsPerSecond, 0);
}

void HWDeviceTracker::OnSubscribeForwarder(const ForwarderPtr&,
                                           const EventSubcriptionList& subscriptions,
                                           StateList& state) {
  // Plain pointers are enough because the mutex is held throughout, so no record can leave the
  // maps before the loop below has used it.
  std::vector<const HWDevice*> devices;
  devices.reserve(m_trackedDevices.size() + m_deletedDevices.size());
  for (const auto& [id, device] : m_trackedDevices) {
    devices.push_back(device.get());
  }
  for (const auto& [id, device] : m_deletedDevices) {
    // An id present in both maps is reported once, from its tracked record; without this check the
    // subscriber would get two states for one key.
    if (m_trackedDevices.count(id) == 0) {
      devices.push_back(device.get());
    }
  }
  if (devices.empty()) {
    return;
  }
  const auto subscription = Forwarder::FindEventSub(subscriptions, "device_hardware");
  // Without a subscription to this event, or without its State flag, the subscriber gets no
  // initial state.
  if (!subscription || !(*subscription)->m_flags.test(EventSubFlag::State)) {
    return;
  }
  for (const HWDevice* device : devices) {
    if (device->m_activeState == EntityActiveState::Inactive) {
      state.push_back(MakeEventData<HWDeviceData>(device->m_deviceId));
    } else {
      // Built without m_lastRaised and not stored there, so answering a subscriber leaves the
      // records as they are.
      state.push_back(MakeEventData<HWDeviceData>(*device));
    }
  }
}

void HWDeviceTracker::RaiseHardwareDeviceEvent(const HWDevice& device) {
  // The names come from the device: escaped, so that one cannot forge a log line.
  QUELT_LOG_INFO(m_logger,
                 "Raising device_hardware event, device instance id: {}, device name: {}, active "
                 "state: {}",
                 quelt::PeerText{device.m_deviceInstanceId}, quelt::PeerText{device.m_deviceName},
                 device.m_activeState);
  if (device.m_activeState == EntityActiveState::Inactive) {
    RaiseEvent(MakeEventData<HWDeviceData>(device.m_deviceId));
  } else {
    // The event last raised for this record offers its values for reuse, which spares copying the
    // texts again when a refresh finds nothing new.
    auto data = MakeEventData<HWDeviceData>(device, device.m_lastRaised.get());
    // Stored before the move below empties `data`. This changes the record despite the const
    // reference, so the caller must hold the mutex.
    device.m_lastRaised = data;
    RaiseEvent(std::move(data));
  }
}

TlmStatus HWDeviceTracker::CreateCachePath() {
  // Cleared first so that a failure leaves no folder from an earlier call behind for LoadCache or
  // a flush to open.
  m_cacheFolder.clear();
  m_cacheFilePath = DefaultTrackerCachePath();
  // The trackers' one policy: a refused folder is logged and the built-in one serves.
  const std::optional<std::string> settled = TrackerCacheFolder(
      m_options->ReadValue(hwDeviceTrackerConfig::CachePathTest), m_logger);
  if (!settled) {
    return TlmStatus::Unexpected;
  }
  const std::string& folder = *settled;
  m_cacheFilePath = folder;
  QUELT_LOG_INFO(m_logger, "Cache directory: {}", quelt::PeerText{folder});
  m_cacheFolder = folder;
  // Adds the separator only when it is missing: "/a/b" and "/a/b/" both lead to
  // "/a/b/hardware-devices.json".
  if (!m_cacheFilePath.empty() && m_cacheFilePath.back() != '/') {
    m_cacheFilePath += "/";
  }
  m_cacheFilePath += kCacheFileName;
  return TlmStatus::Success;
}

// Call CreateCachePath first. Each failure is logged and leaves the maps as they were, and loading
// does not set m_cacheChanged, so it causes no write by itself.
void HWDeviceTracker::LoadCache() {
  // An empty folder (a failed CreateCachePath) does not open either.
  auto folder = CacheFolder::Open(m_cacheFolder, /*create=*/false);
  if (!folder) {
    QUELT_LOG_INFO(m_logger, "There is no cache file, path: {}", quelt::PeerText{m_cacheFilePath});
    return;
  }
  auto read = folder->ReadFile(kCacheFileName, kMaxCacheFileBytes);
  if (!read) {
    const CacheFileFailure& failure = read.error();
    // A missing file is normal on a first start and logged as information; a refused or unreadable
    // one is logged as an error.
    if (failure.missing) {
      QUELT_LOG_INFO(m_logger, "There is no cache file, path: {}",
                     quelt::PeerText{m_cacheFilePath});
    } else if (failure.refused) {
      QUELT_LOG_ERROR(m_logger, "Cache file is refused, path: {}, reason: {}",
                      quelt::PeerText{m_cacheFilePath}, failure.why);
    } else {
      QUELT_LOG_ERROR(m_logger, "Failed to read cache file, path: {}, error: {}",
                      quelt::PeerText{m_cacheFilePath}, failure.why);
    }
    return;
  }
  const std::string& text = *read;
  if (!ReadCacheDocument(text, m_trackedDevices, m_deletedDevices)) {
    QUELT_LOG_ERROR(m_logger, "Failed to parse cache file, path: {}",
                    quelt::PeerText{m_cacheFilePath});
    return;
  }
  QUELT_LOG_INFO(m_logger,
                 "Loaded device inventory data from disk file {}. Tracked devices {}, deleted "
                 "devices {}",
                 quelt::PeerText{m_cacheFilePath}, m_trackedDevices.size(),
                 m_deletedDevices.size());
}

void HWDeviceTracker::FlushCacheToDisk() {
  if (!m_cacheChanged) {
    return;
  }
  // Settled anew for each write, so a folder that has disappeared or a changed option is noticed
  // here.
  if (CreateCachePath() != TlmStatus::Success) {
    return;
  }
  auto folder = CacheFolder::Open(m_cacheFolder, /*create=*/false);
  if (!folder) {
    QUELT_LOG_ERROR(m_logger, "Failed to open json file, path {}",
                    quelt::PeerText{m_cacheFilePath});
    return;
  }
  std::string why;
  if (!folder->ReplaceFile(kCacheFileName, WriteCacheDocument(m_trackedDevices, m_deletedDevices),
                           kCacheFileMode, why)) {
    QUELT_LOG_ERROR(m_logger, "Failed to write json file, path {}, error: {}",
                    quelt::PeerText{m_cacheFilePath}, why);
    return;
  }
  QUELT_LOG_INFO(m_logger, "Flushed cache to disk file {}. Tracked devices {}, deleted devices {}",
                 quelt::PeerText{m_cacheFilePath}, m_trackedDevices.size(),
                 m_deletedDevices.size());
  // Reached only after a successful replacement. The mutex has been held since the document was
  // built, so clearing the flag cannot hide a change made in between.
  m_cacheChanged = false;
}

bool HWDeviceTracker::ReadCacheDocument(std::string_view text, DeviceMap& tracked,
                                        DeviceMap& deleted) {
  // With exceptions turned off, a syntax error yields a discarded value, which is not an object
  // either; the one test below thus covers both broken text and valid JSON such as [].
  const Json document = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!document.is_object()) {
    return false;
  }
  // The arrays go into separate maps, so an id listed in both ends up in both.
  ReadDevices(document, JSON_KEY_TRACKED_DEVICE, EntityActiveState::Active, tracked);
  ReadDevices(document, JSON_KEY_DELETED_DEVICE, EntityActiveState::Inactive, deleted);
  return true;
}

std::string HWDeviceTracker::WriteCacheDocument(const DeviceMap& tracked,
                                                const DeviceMap& deleted) {
  Json document = Json::object();
  document[JSON_KEY_TRACKED_DEVICE] = WriteDevices(tracked);
  document[JSON_KEY_DELETED_DEVICE] = WriteDevices(deleted);
  // The replace handler matters because names come from devices: the default one throws on bytes
  // that are not valid UTF-8, and a single bad name would then stop the whole cache from being
  // written.
  return document.dump(4, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace telemetry
