// The hardware-device tracker: an inventory of the USB and PCI devices the computer has or had
// attached, reported as "device_hardware" snapshot entities and kept across restarts of the
// daemon in the cache file "hardware-devices.json".
//
// This class owns what is the same on every platform: the inventory (the tracked devices, and
// those deleted after being away longer than "HWDeviceTracker/NonPresentDeviceDeletePeriodSecs"),
// the refresh and flush timers, the cache file, the state a new subscriber receives and the one
// place where a record becomes an event. The platform subclass (HWDeviceTracker::Make makes the
// macOS one) finds and watches the devices: it provides UpdateDeviceInventory and calls back into
// the operations below.
//
// Rules:
//  1. The tracker's mutex (the base's) guards the maps, the change flag, the cache path and the
//     timer handles. OnStart, OnStop and OnSubscribeForwarder run with it held (the base takes
//     it); both timer callbacks and the subclass's notification handlers take it; events are
//     raised with it held.
//  2. The refresh timer runs UpdateDeviceInventory "HWDeviceTracker/RefreshIntervalSec" after the
//     previous refresh (read at every re-arm), the flush timer writes the cache file every
//     "HWDeviceTracker/FlushIntervalSec"; both only while the tracker is Started, and neither is
//     armed again otherwise, so a stop never waits for a timer that the stop itself re-armed.
//  3. OnStop stops both timers, releases the mutex while it waits for a callback that is running
//     (it may be waiting for that mutex), takes it again, closes the timers and writes the cache
//     file when the inventory changed.
//  4. The cache file lives in "/var/quillane/kv7orsk/cache/trackers" or in the absolute folder
//     that "HWDeviceTracker/CachePathTest" names, as TrackerCacheFolder (cacheFolder.h) settles:
//     made when missing, and when it is refused (a link, not the daemon user's, writable by
//     others) or cannot be made, logged and the built-in folder used instead; the file is read
//     bounded, refused when it is not a plain file of the daemon user's, and replaced by a
//     temporary file and a rename. A write that fails keeps the change flag, so the next flush
//     or the stop tries again.
//  5. Loading takes the records of a JSON object's "trackedDevices" and "deletedDevices" arrays
//     on top of what memory holds (the later of two records with one id wins); an element that
//     is not an object or has no string "deviceId" is skipped, a document that is not a JSON
//     object is refused as a whole (HWDevice::FromJson has the rest).
//  6. Timer callbacks hold the tracker weakly: one that fires after the tracker is gone does
//     nothing.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventData.h"
#include "tracker/tracker.h"
#include "trackers/hwDeviceTracker/hwDevice.h"
#include "trackers/trackerCommon/cacheFolder.h"

namespace telemetry {

struct HWDeviceTrackerTestPeer;

namespace hwDeviceTrackerConfig {

// The delay from one inventory refresh to the next.
inline constexpr quelt::config::options::DeclareOption<int> RefreshIntervalSec{
    "HWDeviceTracker/RefreshIntervalSec", 3600, 5, 86400};
// How long a device may stay away before it is deleted.
inline constexpr quelt::config::options::DeclareOption<int> NonPresentDeviceDeletePeriodSecs{
    "HWDeviceTracker/NonPresentDeviceDeletePeriodSecs", 604800, 5, 2592000};
// The delay from one cache flush to the next.
inline constexpr quelt::config::options::DeclareOption<int> FlushIntervalSec{
    "HWDeviceTracker/FlushIntervalSec", 1200, 300, 86400};
// A folder that replaces the default cache folder.
inline constexpr quelt::config::options::DeclareOption<const char*> CachePathTest{
    "HWDeviceTracker/CachePathTest", ""};

}  // namespace hwDeviceTrackerConfig

// The two keys of the cache document.
extern const char* const JSON_KEY_TRACKED_DEVICE;
extern const char* const JSON_KEY_DELETED_DEVICE;

struct HWDeviceTrackerDiag {
  // "telemetry::HWDeviceTracker", created without sinks; each tracker adds it to its group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class HWDeviceTracker : public Tracker {
 public:
  using DeviceMap =
      std::unordered_map<quelt::PlatformString, std::shared_ptr<HWDevice>, std::hash<std::string>>;

  static constexpr const char* kCacheFileName = "hardware-devices.json";
  static constexpr const char* kDefaultCacheFolder = kTrackerCachePath;
  // A cache file larger than this is refused.
  static constexpr size_t kMaxCacheFileBytes = 8 * 1024 * 1024;

  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls: a new platform tracker.
  static std::shared_ptr<HWDeviceTracker> Make(const quelt::PlatformString& name,
                                               std::shared_ptr<quelt::config::Storage> settings,
                                               std::shared_ptr<quelt::log::LoggerGroup> loggers);

  // `executor` runs the timers and the subclass's worker; the shared executor when empty.
  HWDeviceTracker(const quelt::PlatformString& name,
                  std::shared_ptr<quelt::config::Storage> settings,
                  std::shared_ptr<quelt::log::LoggerGroup> loggers,
                  std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr);
  ~HWDeviceTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;
  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;
  void OnSubscribeForwarder(const ForwarderPtr& forwarder,
                            const EventSubcriptionList& subscriptions, StateList& state) override;

  // Brings the maps up to date with the system and reports every record it looks at; called
  // with the mutex held.
  virtual TlmStatus UpdateDeviceInventory() = 0;
  virtual void ReschedRefreshTask();
  virtual void RaiseHardwareDeviceEvent(const HWDevice& device);
  virtual TlmStatus CreateCachePath();
  virtual void LoadCache();
  virtual void FlushCacheToDisk();

  // The cache document's records into the maps (rule 5); false for a text that is not a JSON
  // object, the maps then untouched. Never throws but std::bad_alloc.
  static bool ReadCacheDocument(std::string_view text, DeviceMap& tracked, DeviceMap& deleted);
  // The document as the flush writes it: keys sorted, 4 spaces of indentation, UTF-8 as it is
  // (a byte that is not UTF-8 becomes U+FFFD), one newline at the end.
  static std::string WriteCacheDocument(const DeviceMap& tracked, const DeviceMap& deleted);

 protected:
  const std::shared_ptr<quelt::task::TaskExecutor>& Executor() const { return m_executor; }

  std::shared_ptr<quelt::config::OptionStorage> m_options;
  DeviceMap m_trackedDevices;
  DeviceMap m_deletedDevices;
  bool m_cacheChanged = false;
  // The cache file's path after a successful CreateCachePath, the folder's after a failed one.
  quelt::PlatformString m_cacheFilePath;
  const std::set<quelt::PlatformString> m_skippedPciClassCodes{"05", "06", "08", "0B", "0C"};
  quelt::task::TimerTask m_refreshTask;
  quelt::task::TimerTask m_flushTask;

 private:
  friend struct ::telemetry::HWDeviceTrackerTestPeer;

  void OnRefresh();
  void OnFlush();

  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
  const std::shared_ptr<quelt::task::TaskExecutor> m_executor;
  // The folder of the cache file; empty after a failed CreateCachePath.
  std::string m_cacheFolder;
};

}  // namespace telemetry
