// The macOS hardware-device tracker: the USB and PCI devices of the IOKit registry, found by a
// full refresh at each start and every "HWDeviceTracker/RefreshIntervalSec", and followed
// between refreshes by IOKit's matching notifications on a worker of the tracker's own.
//
// Rules (besides those of trackers/hwDeviceTracker/hwDeviceTracker.h):
//  1. A USB device is reported once per interface ("IOUSBInterface" below its "IOUSBDevice"),
//     with an instance id that ends in the interface number; hubs and PCI functions of the
//     skipped base classes (memory controllers, bridges, base peripherals, processors and
//     serial-bus controllers) are not reported. Two units of one model get the serial-number
//     form of the instance id for the first met and the location form for the second, USB and
//     PCI alike; a removal tries the location form first.
//  2. UpdateDeviceInventory reports every present device, marks what went away non-present with
//     the current time, deletes what stayed away for the deletion period (reported by id only),
//     brings back deleted records younger than the period, forgets deleted records older than
//     30 days and those whose device is tracked again (the tracked record is the newer), and
//     always marks the cache changed. A removal time ahead of the clock (the clock
//     was set back) counts as an age of 0.
//  3. The notification worker is a work task that parks in a run loop of its own from the
//     start to the stop. Its handlers take the tracker's mutex for their whole run and do
//     nothing unless the tracker is Started. The stop releases the mutex while it ends the
//     worker and waits for it, and ends it also when it has not reached its loop yet (it then
//     never enters it); the notification port and iterators go with the worker, once its loop
//     has returned.
//  4. Every IOKit call made here with the mutex held is a registry query; none waits for
//     another thread of this tracker.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/expected.h"
#include "base/platformString.h"
#include "deviceEntity/deviceEntityMacos.h"
#include "task/taskExecutor.h"
#include "trackers/hwDeviceTracker/hwDevice.h"
#include "trackers/hwDeviceTracker/hwDeviceTracker.h"

namespace telemetry {

// The main port of every IOKit call of the tracker.
extern const mach_port_t g_kIOPort;

}  // namespace telemetry

namespace telemetry::macos {

// The record type of the whole inventory: the device with its IOKit identity builder.
class HWDeviceMacos : public HWDevice, public virtual DeviceEntityMacos {
 public:
  // The device-level instance id (no interface part) of the USB device an interface record
  // belongs to; empty for PCI records and for records read from the cache file.
  quelt::PlatformString m_parentDeviceInstanceId;
};

// Records by device id; each key is a view of its record's own id.
using HWDeviceMacosMap = std::unordered_map<std::string_view, std::shared_ptr<HWDeviceMacos>>;
// Views of instance ids that records hold: valid while those records are.
using InstanceIdSet = std::unordered_set<std::string_view>;

// The IOKit matching callbacks; the reference value is the tracker.
void USBDeviceDiscoverdCallback(void* refCon, io_iterator_t iterator);
void PCIDeviceDiscoverdCallback(void* refCon, io_iterator_t iterator);
void USBDeviceTerminatedCallback(void* refCon, io_iterator_t iterator);
void PCIDeviceTerminatedCallback(void* refCon, io_iterator_t iterator);

class HWDeviceTrackerMacos : public HWDeviceTracker {
 public:
  HWDeviceTrackerMacos(const quelt::PlatformString& name,
                       std::shared_ptr<quelt::config::Storage> settings,
                       std::shared_ptr<quelt::log::LoggerGroup> loggers,
                       std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr);
  ~HWDeviceTrackerMacos() override;

  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;
  TlmStatus UpdateDeviceInventory() override;

  // Enumeration; all with the tracker's mutex held.
  quelt::expected<bool, TlmStatus> ShouldReport(const quelt::PlatformString& busType,
                                                const quelt::PlatformString& classCode) const;
  std::shared_ptr<HWDeviceMacos> GenerateUSBDevice(CFDictionaryRef deviceProperties,
                                                   CFDictionaryRef interfaceProperties,
                                                   const InstanceIdSet& instanceIdsInUse);
  // Each reads the iterator to its end and leaves releasing it to the caller.
  // `expected` is how many records to make room for.
  HWDeviceMacosMap EnumerateUSBDevicesByIterator(io_iterator_t devices, size_t expected = 0);
  HWDeviceMacosMap EnumerateUSBDevicesByInterfaceIterator(io_iterator_t interfaces);
  HWDeviceMacosMap EnumeratePCIDevicesByIterator(io_iterator_t devices,
                                                 InstanceIdSet instanceIdsInUse = {},
                                                 size_t expected = 0);
  HWDeviceMacosMap EnumeratePresentUSBDevicesFromSystem(size_t expected = 0);
  HWDeviceMacosMap EnumeratePresentPCIDevicesFromSystem(size_t expected = 0);

  // The worker's body: returns when its run loop was stopped or its set-up failed.
  void RegisterDeviceChangeNotif();
  // The handlers; the iterator belongs to the notification.
  void OnDeviceDiscovered(quelt::PlatformString busType, io_iterator_t iterator);
  void OnDeviceTerminated(quelt::PlatformString busType, io_iterator_t iterator);

 private:
  friend struct ::telemetry::HWDeviceTrackerTestPeer;

  struct Enumeration;

  // GenerateUSBDevice over texts already read, within an enumeration, the record drafted in
  // `draft` (which only these calls write, so that its storage serves record after record): a
  // record is made only when the tracked one of its id says something else.
  std::shared_ptr<HWDeviceMacos> GenerateUSBDevice(const DeviceEntityMacos::USBTexts& texts,
                                                   const Enumeration& enumeration,
                                                   HWDeviceMacos& draft);
  // The tracked record of `record`'s id when it says the same of the device, else a new copy:
  // a refresh makes records only for what changed.
  std::shared_ptr<HWDeviceMacos> Reuse(const HWDeviceMacos& record) const;
  // The instance ids of the present records, which a new record must not take.
  InstanceIdSet PresentInstanceIds() const;
  void StartNotificationWorker();
  void StopNotificationWorker(Lock& lock);
  // Ends what the worker set up: the iterators and the port.
  void ReleaseNotifications();

  std::set<quelt::PlatformString> m_skippedUsbClassCodes;
  // The device-level instance ids of the present USB records.
  std::unordered_set<quelt::PlatformString, std::hash<std::string>> m_presentUsbDeviceInstanceIds;

  // The worker's own (set up and released on its thread).
  IONotificationPortRef m_notifyPort = nullptr;
  io_iterator_t m_usbMatchedIterator = IO_OBJECT_NULL;
  io_iterator_t m_pciMatchedIterator = IO_OBJECT_NULL;
  io_iterator_t m_usbTerminatedIterator = IO_OBJECT_NULL;
  io_iterator_t m_pciTerminatedIterator = IO_OBJECT_NULL;

  // What the stop needs of the worker, under m_workerMutex: its run loop and source (retained
  // while known), and whether a stop came.
  std::mutex m_workerMutex;
  CFRunLoopRef m_runLoop = nullptr;
  CFRunLoopSourceRef m_runLoopSource = nullptr;
  bool m_workerStopping = false;

  quelt::task::WorkTask<void()> m_notificationTask;
};

}  // namespace telemetry::macos
