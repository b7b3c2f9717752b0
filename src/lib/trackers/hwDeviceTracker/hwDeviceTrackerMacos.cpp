#include "trackers/hwDeviceTracker/hwDeviceTrackerMacos.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/peerText.h"
#include "base/uniqueAny.h"
#include "macos/utils/cfRef.h"

namespace telemetry {

const mach_port_t g_kIOPort = kIOMainPortDefault;

}  // namespace telemetry

namespace telemetry::macos {

namespace {

using quelt::PlatformString;

// One reference of an IOKit object, released when the owner goes.
using IOObject = quelt::unique_any_t<quelt::unique_storage<quelt::unique_storage_policy<
    io_object_t, decltype(&::IOObjectRelease), ::IOObjectRelease, io_object_t, IO_OBJECT_NULL>>>;

// Deleted records are forgotten once their removal lies this far back, whatever the period.
constexpr int64_t kForgetAfterSeconds = 2592000;

CFRef<CFMutableDictionaryRef> PropertiesOf(io_registry_entry_t entry) {
  CFMutableDictionaryRef properties = nullptr;
  if (IORegistryEntryCreateCFProperties(entry, &properties, kCFAllocatorDefault, 0) !=
          KERN_SUCCESS ||
      properties == nullptr) {
    return CFRef<CFMutableDictionaryRef>();
  }
  return CFRef<CFMutableDictionaryRef>(properties);
}

// The current wall-clock time cut to whole milliseconds, as removals are stamped.
TlmTimePoint RemovalStamp() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Whole seconds from the record's removal (cut to seconds) to `now`: 0 when the removal lies
// ahead of the clock (it was set back), the largest age for a record without a removal time.
int64_t SecondsSinceRemoval(const HWDevice& device, TlmTimePoint now) {
  if (!device.m_lastRemovalTime) {
    return std::numeric_limits<int64_t>::max();
  }
  const auto removed =
      std::chrono::duration_cast<std::chrono::seconds>(device.m_lastRemovalTime->time_since_epoch());
  const auto current = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  return current > removed ? (current - removed).count() : 0;
}

enum class Relatives { Children, Parents };

// Calls `visit` with the properties of each service of `services` and of each of its children
// or parents in the service plane that is of `relativeClass`, and `begin` with a service's
// properties before its relatives; a service or relative whose properties or relatives cannot
// be read is skipped.
template <typename Begin, typename Visit>
void ForEachRelated(io_iterator_t services, Relatives relatives, const char* relativeClass,
                    Begin begin, Visit visit) {
  for (IOObject service(IOIteratorNext(services)); service.is_valid();
       service.reset(IOIteratorNext(services))) {
    const auto properties = PropertiesOf(service.get());
    if (!properties) {
      continue;
    }
    io_iterator_t iterator = IO_OBJECT_NULL;
    const kern_return_t got =
        relatives == Relatives::Children
            ? IORegistryEntryGetChildIterator(service.get(), kIOServicePlane, &iterator)
            : IORegistryEntryGetParentIterator(service.get(), kIOServicePlane, &iterator);
    if (got != KERN_SUCCESS) {
      continue;
    }
    const IOObject related(iterator);
    begin(properties.Get());
    for (IOObject relative(IOIteratorNext(related.get())); relative.is_valid();
         relative.reset(IOIteratorNext(related.get()))) {
      if (!IOObjectConformsTo(relative.get(), relativeClass)) {
        continue;
      }
      if (const auto relativeProperties = PropertiesOf(relative.get())) {
        visit(properties.Get(), relativeProperties.Get());
      }
    }
  }
}

// Two records that say the same of a device.
bool SameRecord(const HWDeviceMacos& a, const HWDeviceMacos& b) {
  return static_cast<const DeviceEntity&>(a) == static_cast<const DeviceEntity&>(b) &&
         a.m_activeState == b.m_activeState &&
         a.m_parentDeviceInstanceId == b.m_parentDeviceInstanceId;
}

HWDeviceTrackerMacos* TrackerOf(void* refCon) {
  return static_cast<HWDeviceTrackerMacos*>(refCon);
}

}  // namespace

// What one enumeration has made: the records by device id, and those that a later one of their
// id replaced, kept so that their ids stay readable until the enumeration ends. An instance id
// is taken when it was taken before the enumeration or a record made by it has it: the record
// of its device id, or one of those replaced.
struct HWDeviceTrackerMacos::Enumeration {
  HWDeviceMacosMap records;
  InstanceIdSet taken;
  std::vector<std::shared_ptr<HWDeviceMacos>> replaced;

  bool Taken(std::string_view instanceId, std::string_view deviceId) const {
    if (taken.count(instanceId) != 0) {
      return true;
    }
    const auto found = records.find(deviceId);
    if (found != records.end() && found->second->m_deviceInstanceId == instanceId) {
      return true;
    }
    for (const auto& record : replaced) {
      if (record->m_deviceInstanceId == instanceId) {
        return true;
      }
    }
    return false;
  }
  void Keep(std::shared_ptr<HWDeviceMacos> record) {
    if (!record) {
      return;
    }
    const std::string_view id = record->m_deviceId;
    const auto [at, added] = records.try_emplace(id, std::move(record));
    if (!added) {
      // The key is a view of the record's id: the record that replaces goes in with its own.
      replaced.push_back(std::move(at->second));
      records.erase(at);
      records.emplace(id, std::move(record));
    }
  }
};

void USBDeviceDiscoverdCallback(void* refCon, io_iterator_t iterator) {
  TrackerOf(refCon)->OnDeviceDiscovered("USB", iterator);
}

void PCIDeviceDiscoverdCallback(void* refCon, io_iterator_t iterator) {
  TrackerOf(refCon)->OnDeviceDiscovered("PCI", iterator);
}

void USBDeviceTerminatedCallback(void* refCon, io_iterator_t iterator) {
  TrackerOf(refCon)->OnDeviceTerminated("USB", iterator);
}

void PCIDeviceTerminatedCallback(void* refCon, io_iterator_t iterator) {
  TrackerOf(refCon)->OnDeviceTerminated("PCI", iterator);
}

HWDeviceTrackerMacos::HWDeviceTrackerMacos(const PlatformString& name,
                                           std::shared_ptr<quelt::config::Storage> settings,
                                           std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                           std::shared_ptr<quelt::task::TaskExecutor> executor)
    : HWDeviceTracker(name, std::move(settings), std::move(loggers), std::move(executor)) {}

HWDeviceTrackerMacos::~HWDeviceTrackerMacos() {
  // Normally stopped already; otherwise the worker is ended first, so that closing its task
  // does not wait for a loop that nobody stops.
  {
    std::lock_guard guard(m_workerMutex);
    m_workerStopping = true;
    if (m_runLoop != nullptr) {
      CFRunLoopRemoveSource(m_runLoop, m_runLoopSource, kCFRunLoopCommonModes);
      CFRunLoopStop(m_runLoop);
    }
  }
  m_notificationTask = quelt::task::WorkTask<void()>();
}

TlmStatus HWDeviceTrackerMacos::OnInit() {
  m_skippedUsbClassCodes = {"09"};
  HWDeviceTracker::OnInit();
  return TlmStatus::Success;
}

TlmStatus HWDeviceTrackerMacos::OnStart() {
  CreateCachePath();
  LoadCache();
  if (const TlmStatus status = UpdateDeviceInventory(); status != TlmStatus::Success) {
    QUELT_LOG_ERROR(m_logger, "Failed to update device inventory");
    return status;
  }
  StartNotificationWorker();
  const TlmStatus status = HWDeviceTracker::OnStart();
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(m_logger, "Failed to start HWDeviceTracker");
  }
  return status;
}

void HWDeviceTrackerMacos::OnStop(Lock& lock) {
  HWDeviceTracker::OnStop(lock);
  StopNotificationWorker(lock);
}

quelt::expected<bool, TlmStatus> HWDeviceTrackerMacos::ShouldReport(
    const PlatformString& busType, const PlatformString& classCode) const {
  if (busType == "PCI") {
    return m_skippedPciClassCodes.count(classCode) == 0;
  }
  if (busType == "USB") {
    return m_skippedUsbClassCodes.count(classCode) == 0;
  }
  return false;
}

std::shared_ptr<HWDeviceMacos> HWDeviceTrackerMacos::GenerateUSBDevice(
    CFDictionaryRef deviceProperties, CFDictionaryRef interfaceProperties,
    const InstanceIdSet& instanceIdsInUse) {
  DeviceEntityMacos::USBTexts texts;
  texts.ReadDevice(deviceProperties);
  texts.ReadInterface(interfaceProperties);
  Enumeration enumeration;
  enumeration.taken = instanceIdsInUse;
  HWDeviceMacos draft;
  return GenerateUSBDevice(texts, enumeration, draft);
}

std::shared_ptr<HWDeviceMacos> HWDeviceTrackerMacos::GenerateUSBDevice(
    const DeviceEntityMacos::USBTexts& texts, const Enumeration& enumeration,
    HWDeviceMacos& draft) {
  const PlatformString classCode = DeviceEntityMacos::USBClassCode(texts);
  const auto report = ShouldReport("USB", classCode);
  if (!report || !*report) {
    return nullptr;
  }
  // Another unit of the same model known by the serial form: this one goes by its location.
  // The instance id is the device-level one with the interface number after it.
  const auto ids = [&](bool useLocation) {
    DeviceEntityMacos::USBInstanceId(texts, useLocation, false, draft.m_parentDeviceInstanceId);
    draft.m_deviceInstanceId.assign(draft.m_parentDeviceInstanceId).append(texts.interfaceNumber);
    DeviceEntityMacos::GetDeviceIdByInstanceId(draft.m_deviceInstanceId, draft.m_deviceId);
  };
  ids(false);
  if (enumeration.Taken(draft.m_deviceInstanceId, draft.m_deviceId)) {
    ids(true);
  }
  draft.m_busType = "USB";
  draft.m_isPresent = true;
  draft.UpdateUSBDeviceEntityFrom(texts, classCode);
  return Reuse(draft);
}

std::shared_ptr<HWDeviceMacos> HWDeviceTrackerMacos::Reuse(const HWDeviceMacos& record) const {
  const auto found = m_trackedDevices.find(record.m_deviceId);
  if (found != m_trackedDevices.end()) {
    const auto* known = dynamic_cast<const HWDeviceMacos*>(found->second.get());
    if (known != nullptr && SameRecord(*known, record)) {
      return std::shared_ptr<HWDeviceMacos>(found->second, const_cast<HWDeviceMacos*>(known));
    }
  }
  return std::make_shared<HWDeviceMacos>(record);
}

HWDeviceMacosMap HWDeviceTrackerMacos::EnumerateUSBDevicesByIterator(io_iterator_t devices,
                                                                     size_t expected) {
  Enumeration enumeration;
  enumeration.records.reserve(expected);
  // The device's texts are read once for all its interfaces, and one draft serves every record.
  DeviceEntityMacos::USBTexts texts;
  HWDeviceMacos draft;
  ForEachRelated(
      devices, Relatives::Children, "IOUSBInterface",
      [&](CFDictionaryRef deviceProperties) { texts.ReadDevice(deviceProperties); },
      [&](CFDictionaryRef, CFDictionaryRef interfaceProperties) {
        texts.ReadInterface(interfaceProperties);
        enumeration.Keep(GenerateUSBDevice(texts, enumeration, draft));
      });
  return std::move(enumeration.records);
}

HWDeviceMacosMap HWDeviceTrackerMacos::EnumerateUSBDevicesByInterfaceIterator(
    io_iterator_t interfaces) {
  Enumeration enumeration;
  enumeration.taken = PresentInstanceIds();
  DeviceEntityMacos::USBTexts texts;
  HWDeviceMacos draft;
  ForEachRelated(
      interfaces, Relatives::Parents, "IOUSBDevice", [](CFDictionaryRef) {},
      [&](CFDictionaryRef interfaceProperties, CFDictionaryRef deviceProperties) {
        texts.ReadDevice(deviceProperties);
        texts.ReadInterface(interfaceProperties);
        enumeration.Keep(GenerateUSBDevice(texts, enumeration, draft));
      });
  return std::move(enumeration.records);
}

HWDeviceMacosMap HWDeviceTrackerMacos::EnumeratePCIDevicesByIterator(io_iterator_t devices,
                                                                     InstanceIdSet inUse,
                                                                     size_t expected) {
  Enumeration enumeration;
  enumeration.taken = std::move(inUse);
  enumeration.records.reserve(expected);
  DeviceEntityMacos::PCITexts texts;
  HWDeviceMacos draft;
  for (IOObject service(IOIteratorNext(devices)); service.is_valid();
       service.reset(IOIteratorNext(devices))) {
    const auto properties = PropertiesOf(service.get());
    if (!properties) {
      continue;
    }
    texts.Read(properties.Get());
    const auto report = ShouldReport("PCI", texts.baseClass);
    if (!report || !*report) {
      continue;
    }
    DeviceEntityMacos::PCIInstanceId(texts, false, draft.m_deviceInstanceId);
    DeviceEntityMacos::GetDeviceIdByInstanceId(draft.m_deviceInstanceId, draft.m_deviceId);
    if (enumeration.Taken(draft.m_deviceInstanceId, draft.m_deviceId)) {
      // Two functions of one model would share the id: the second goes by its bus location.
      DeviceEntityMacos::PCIInstanceId(texts, true, draft.m_deviceInstanceId);
      DeviceEntityMacos::GetDeviceIdByInstanceId(draft.m_deviceInstanceId, draft.m_deviceId);
    }
    draft.m_busType = "PCI";
    draft.m_isPresent = true;
    draft.UpdatePCIDeviceEntityFrom(texts);
    enumeration.Keep(Reuse(draft));
  }
  return std::move(enumeration.records);
}

HWDeviceMacosMap HWDeviceTrackerMacos::EnumeratePresentUSBDevicesFromSystem(size_t expected) {
  io_iterator_t iterator = IO_OBJECT_NULL;
  IOServiceGetMatchingServices(g_kIOPort, IOServiceMatching("IOUSBDevice"), &iterator);
  const IOObject owned(iterator);
  return EnumerateUSBDevicesByIterator(owned.get(), expected);
}

HWDeviceMacosMap HWDeviceTrackerMacos::EnumeratePresentPCIDevicesFromSystem(size_t expected) {
  io_iterator_t iterator = IO_OBJECT_NULL;
  IOServiceGetMatchingServices(g_kIOPort, IOServiceMatching("IOPCIDevice"), &iterator);
  const IOObject owned(iterator);
  return EnumeratePCIDevicesByIterator(owned.get(), {}, expected);
}

InstanceIdSet HWDeviceTrackerMacos::PresentInstanceIds() const {
  InstanceIdSet ids;
  for (const auto& [id, device] : m_trackedDevices) {
    if (device->m_isPresent) {
      ids.insert(device->m_deviceInstanceId);
    }
  }
  return ids;
}

TlmStatus HWDeviceTrackerMacos::UpdateDeviceInventory() {
  m_presentUsbDeviceInstanceIds.clear();
  // What the inventory holds is what the machine had at the last refresh: the size to expect.
  HWDeviceMacosMap current = EnumeratePresentUSBDevicesFromSystem(m_trackedDevices.size());
  HWDeviceMacosMap pci = EnumeratePresentPCIDevicesFromSystem(m_trackedDevices.size());
  current.reserve(current.size() + pci.size());
  for (auto& [id, record] : pci) {
    // A USB record wins over a PCI record of the same id.
    current.try_emplace(id, std::move(record));
  }

  for (const auto& [id, record] : current) {
    RaiseHardwareDeviceEvent(*record);
    // A record that this refresh made is held by `current` alone; one that it reused is the
    // tracked record of its id already.
    if (record.use_count() == 1) {
      m_trackedDevices[record->m_deviceId] = record;
    }
    if (!m_deletedDevices.empty()) {
      m_deletedDevices.erase(record->m_deviceId);
    }
    if (record->m_busType == "USB") {
      m_presentUsbDeviceInstanceIds.insert(record->m_parentDeviceInstanceId);
    }
    QUELT_LOG_DEBUG(m_logger, "Adding device, device instance id: {}, device name: {}",
                    quelt::PeerText{record->m_deviceInstanceId},
                    quelt::PeerText{record->m_deviceName});
  }

  const int period =
      m_options->ReadValue(hwDeviceTrackerConfig::NonPresentDeviceDeletePeriodSecs);
  const TlmTimePoint now = TlmTimeNow();
  std::vector<PlatformString> leaving;
  // Every record of `current` is tracked and present now: more present records than those are
  // the devices that went away.
  size_t present = 0;
  for (const auto& [id, record] : m_trackedDevices) {
    present += record->m_isPresent ? 1 : 0;
  }
  const bool someWentAway = present > current.size();
  for (const auto& [id, record] : m_trackedDevices) {
    if (record->m_isPresent) {
      if (!someWentAway || current.count(id) != 0) {
        continue;
      }
      record->m_isPresent = false;
      record->m_lastRemovalTime = RemovalStamp();
      RaiseHardwareDeviceEvent(*record);
      QUELT_LOG_DEBUG(m_logger, "Updating non-present devices, device id: {}, device name: {}",
                      record->m_deviceId, quelt::PeerText{record->m_deviceName});
      continue;
    }
    if (SecondsSinceRemoval(*record, now) >= period) {
      m_deletedDevices[id] = record;
      leaving.push_back(id);
      record->m_activeState = EntityActiveState::Inactive;
      RaiseHardwareDeviceEvent(*record);
      QUELT_LOG_DEBUG(m_logger,
                      "Deleting device for it has been non-present for more than {}s, device "
                      "name: {}",
                      period, quelt::PeerText{record->m_deviceName});
    }
  }
  for (const PlatformString& id : leaving) {
    m_trackedDevices.erase(id);
  }

  leaving.clear();
  for (const auto& [id, record] : m_deletedDevices) {
    if (m_trackedDevices.count(id) != 0) {
      // The device came back after its deletion (and went again since): the tracked record is
      // the newer one, so the deleted one is forgotten rather than put over it.
      leaving.push_back(id);
      continue;
    }
    const int64_t elapsed = SecondsSinceRemoval(*record, now);
    if (elapsed < period) {
      // The period was raised: back into the tracked map, still reported by id only.
      m_trackedDevices[id] = record;
      leaving.push_back(id);
      RaiseHardwareDeviceEvent(*record);
    } else {
      record->m_activeState = EntityActiveState::Inactive;
      RaiseHardwareDeviceEvent(*record);
    }
    if (elapsed > kForgetAfterSeconds) {
      leaving.push_back(id);
    }
  }
  for (const PlatformString& id : leaving) {
    m_deletedDevices.erase(id);
  }
  m_cacheChanged = true;
  return TlmStatus::Success;
}

void HWDeviceTrackerMacos::StartNotificationWorker() {
  {
    std::lock_guard guard(m_workerMutex);
    m_workerStopping = false;
  }
  // A plain pointer: the stop waits for the task, so the tracker outlives it.
  m_notificationTask = quelt::task::CreateWorkTask(Executor(), [this] { RegisterDeviceChangeNotif(); });
  m_notificationTask.Submit();
}

void HWDeviceTrackerMacos::RegisterDeviceChangeNotif() {
  m_notifyPort = IONotificationPortCreate(g_kIOPort);
  if (m_notifyPort == nullptr) {
    QUELT_LOG_ERROR(m_logger, "IONotificationPortCreate returns nullptr.");
    return;
  }
  const struct {
    const char* type;
    const char* className;
    IOServiceMatchingCallback callback;
    io_iterator_t* iterator;
    const char* failure;
  } notifications[] = {
      {kIOMatchedNotification, "IOUSBInterface", USBDeviceDiscoverdCallback, &m_usbMatchedIterator,
       "Register USB devices match notification failed."},
      {kIOMatchedNotification, "IOPCIDevice", PCIDeviceDiscoverdCallback, &m_pciMatchedIterator,
       "Register PCI devices match notification failed."},
      {kIOTerminatedNotification, "IOUSBDevice", USBDeviceTerminatedCallback,
       &m_usbTerminatedIterator, "Register USB devices terminate notification failed."},
      {kIOTerminatedNotification, "IOPCIDevice", PCIDeviceTerminatedCallback,
       &m_pciTerminatedIterator, "Register PCI devices terminate notification failed."},
  };
  for (const auto& n : notifications) {
    if (IOServiceAddMatchingNotification(m_notifyPort, n.type, IOServiceMatching(n.className),
                                         n.callback, this, n.iterator) != KERN_SUCCESS) {
      QUELT_LOG_ERROR(m_logger, "{}", n.failure);
      ReleaseNotifications();
      return;
    }
    // Reading what exists arms the notification; the refresh of the start has seen it.
    while (const io_object_t service = IOIteratorNext(*n.iterator)) {
      IOObjectRelease(service);
    }
  }
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(m_notifyPort);
  if (source == nullptr) {
    QUELT_LOG_ERROR(m_logger, "IONotificationPortGetRunLoopSource returns nullptr.");
    ReleaseNotifications();
    return;
  }
  {
    std::lock_guard guard(m_workerMutex);
    if (m_workerStopping) {
      // The stop came before the loop: it must never be entered.
      ReleaseNotifications();
      return;
    }
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRetain(loop);
    CFRetain(source);
    m_runLoop = loop;
    m_runLoopSource = source;
    CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes);
  }
  QUELT_LOG_INFO(m_logger, "Listening for device change notifications");
  // Runs the callbacks until the stop takes the source away and stops the loop (a stop that
  // comes before this call makes it return at once: the loop has nothing to run).
  CFRunLoopRun();
  {
    std::lock_guard guard(m_workerMutex);
    if (CFRunLoopContainsSource(m_runLoop, m_runLoopSource, kCFRunLoopCommonModes)) {
      CFRunLoopRemoveSource(m_runLoop, m_runLoopSource, kCFRunLoopCommonModes);
    }
    CFRelease(m_runLoopSource);
    CFRelease(m_runLoop);
    m_runLoopSource = nullptr;
    m_runLoop = nullptr;
  }
  ReleaseNotifications();
}

void HWDeviceTrackerMacos::ReleaseNotifications() {
  for (io_iterator_t* iterator : {&m_usbMatchedIterator, &m_pciMatchedIterator,
                                  &m_usbTerminatedIterator, &m_pciTerminatedIterator}) {
    if (*iterator != IO_OBJECT_NULL) {
      IOObjectRelease(*iterator);
      *iterator = IO_OBJECT_NULL;
    }
  }
  if (m_notifyPort != nullptr) {
    IONotificationPortDestroy(m_notifyPort);
    m_notifyPort = nullptr;
  }
}

void HWDeviceTrackerMacos::StopNotificationWorker(Lock& lock) {
  // A handler may be waiting for the mutex on the worker: it gets it, finds the tracker
  // stopping and returns, and the loop can end.
  lock.unlock();
  {
    std::lock_guard guard(m_workerMutex);
    m_workerStopping = true;
    if (m_runLoop != nullptr) {
      if (CFRunLoopContainsSource(m_runLoop, m_runLoopSource, kCFRunLoopCommonModes)) {
        CFRunLoopRemoveSource(m_runLoop, m_runLoopSource, kCFRunLoopCommonModes);
      }
      CFRunLoopStop(m_runLoop);
    }
  }
  m_notificationTask.Sync();
  lock.lock();
  m_notificationTask = quelt::task::WorkTask<void()>();
}

void HWDeviceTrackerMacos::OnDeviceDiscovered(PlatformString busType, io_iterator_t iterator) {
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return;
  }
  HWDeviceMacosMap records;
  if (busType == "USB") {
    records = EnumerateUSBDevicesByInterfaceIterator(iterator);
  } else if (busType == "PCI") {
    records = EnumeratePCIDevicesByIterator(iterator, PresentInstanceIds());
  }
  if (records.empty()) {
    return;
  }
  m_cacheChanged = true;
  for (const auto& [id, record] : records) {
    RaiseHardwareDeviceEvent(*record);
    m_trackedDevices[record->m_deviceId] = record;
    if (record->m_busType == "USB") {
      m_presentUsbDeviceInstanceIds.insert(record->m_parentDeviceInstanceId);
    }
    QUELT_LOG_DEBUG(m_logger, "Adding device, device instance id: {}, device name: {}",
                    quelt::PeerText{record->m_deviceInstanceId},
                    quelt::PeerText{record->m_deviceName});
  }
}

void HWDeviceTrackerMacos::OnDeviceTerminated(PlatformString busType, io_iterator_t iterator) {
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started || (busType != "USB" && busType != "PCI")) {
    return;
  }
  // The device ids of the present PCI records, for the choice between the two id forms.
  std::set<PlatformString> presentPci;
  if (busType == "PCI") {
    for (const auto& [id, device] : m_trackedDevices) {
      if (device->m_isPresent && device->m_busType == "PCI") {
        presentPci.insert(id);
      }
    }
  }
  std::set<PlatformString> removed;
  for (IOObject service(IOIteratorNext(iterator)); service.is_valid();
       service.reset(IOIteratorNext(iterator))) {
    const auto properties = PropertiesOf(service.get());
    if (!properties) {
      continue;
    }
    // The location form first: of two units of one model, the second goes by it.
    if (busType == "PCI") {
      const PlatformString located = DeviceEntityMacos::GetDeviceIdByInstanceId(
          DeviceEntityMacos::GetPCIDeviceInstanceIdByDict(properties.Get(), true).value());
      removed.insert(presentPci.count(located) != 0
                         ? located
                         : DeviceEntityMacos::GetDeviceIdByInstanceId(
                               DeviceEntityMacos::GetPCIDeviceInstanceIdByDict(properties.Get())
                                   .value()));
    } else {
      PlatformString key =
          DeviceEntityMacos::GetUSBDeviceInstanceIdByDict(properties.Get(), nullptr, true).value();
      if (m_presentUsbDeviceInstanceIds.count(key) == 0) {
        key = DeviceEntityMacos::GetUSBDeviceInstanceIdByDict(properties.Get(), nullptr, false)
                  .value();
      }
      removed.insert(std::move(key));
    }
  }
  if (removed.empty()) {
    return;
  }
  m_cacheChanged = true;
  for (const auto& [id, device] : m_trackedDevices) {
    if (!device->m_isPresent) {
      continue;
    }
    const auto record = std::dynamic_pointer_cast<HWDeviceMacos>(device);
    if (!record) {
      QUELT_LOG_ERROR(m_logger, "Failed to do downcast");
      continue;
    }
    const bool matches = record->m_busType == "PCI" ? busType == "PCI" && removed.count(id) != 0
                         : record->m_busType == "USB"
                             ? busType == "USB" &&
                                   removed.count(record->m_parentDeviceInstanceId) != 0
                             : false;
    if (!matches) {
      continue;
    }
    record->m_isPresent = false;
    record->m_lastRemovalTime = RemovalStamp();
    RaiseHardwareDeviceEvent(*record);
    m_presentUsbDeviceInstanceIds.erase(record->m_parentDeviceInstanceId);
    QUELT_LOG_DEBUG(m_logger, "Updating non-present devices, device id: {}, device name: {}",
                    record->m_deviceId, quelt::PeerText{record->m_deviceName});
  }
}

}  // namespace telemetry::macos
