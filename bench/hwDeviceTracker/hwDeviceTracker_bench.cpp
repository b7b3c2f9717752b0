// Speed of the hardware-device tracker's full refresh.
//
// Goal: UpdateDeviceInventory over 1,000 USB interfaces (250 devices of four interfaces each)
// and 200 PCI functions, with the tracker's mutex held as the refresh timer holds it
// (BM_UpdateDeviceInventory), within twice the time of a bare enumeration of the same entries
// through the same IOKit calls: the matching services, each device's properties, its children,
// each interface's properties (BM_BareEnumeration), in the same run. The registry is the IOKit
// stand-in's, filled through its control interface and without the machine's own /sys.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "config/memoryStorage.h"
#include "iokit/Control.h"
#include "log/loggerGroup.h"
#include "trackers/hwDeviceTracker/hwDeviceRegistryFixture.h"
#include "trackers/hwDeviceTracker/hwDeviceTrackerMacos.h"

namespace {

namespace control = platform::iokit::control;
using telemetry::testing::RegistryFixture;

constexpr int kUsbDevices = 250;
constexpr int kInterfacesPerDevice = 4;
constexpr int kPciFunctions = 200;

// The machine of both benchmarks.
struct Registry {
  Registry() {
    control::Reset();
    control::SetSysRoot("");
    for (int i = 0; i < kUsbDevices; ++i) {
      RegistryFixture::USBDevice d;
      d.product = 0x1000 + i;
      d.location = 0x14000000u + (static_cast<uint32_t>(i) << 12);
      const io_registry_entry_t device = RegistryFixture::AddUSBDevice(d);
      for (int n = 0; n < kInterfacesPerDevice; ++n) {
        RegistryFixture::AddInterface(device, n, n % 2 == 0 ? 0x03 : 0x01);
      }
    }
    for (int i = 0; i < kPciFunctions; ++i) {
      RegistryFixture::AddPCIFunction(0x8086, 0x1000 + static_cast<uint32_t>(i),
                                      i % 2 == 0 ? 0x030000 : 0x020000, "function",
                                      "0:" + std::to_string(i) + ":0");
    }
  }
  ~Registry() { control::Reset(); }
};

CFDictionaryRef Properties(io_registry_entry_t entry) {
  CFMutableDictionaryRef properties = nullptr;
  IORegistryEntryCreateCFProperties(entry, &properties, kCFAllocatorDefault, 0);
  return properties;
}

// What any reader of these entries does: every service, its properties, its interfaces.
size_t BareEnumeration() {
  size_t entries = 0;
  io_iterator_t devices = IO_OBJECT_NULL;
  IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOUSBDevice"), &devices);
  while (const io_object_t device = IOIteratorNext(devices)) {
    if (CFDictionaryRef properties = Properties(device)) {
      CFRelease(properties);
    }
    io_iterator_t children = IO_OBJECT_NULL;
    if (IORegistryEntryGetChildIterator(device, kIOServicePlane, &children) == KERN_SUCCESS) {
      while (const io_object_t child = IOIteratorNext(children)) {
        if (IOObjectConformsTo(child, "IOUSBInterface")) {
          if (CFDictionaryRef properties = Properties(child)) {
            CFRelease(properties);
            ++entries;
          }
        }
        IOObjectRelease(child);
      }
      IOObjectRelease(children);
    }
    IOObjectRelease(device);
  }
  IOObjectRelease(devices);
  io_iterator_t functions = IO_OBJECT_NULL;
  IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOPCIDevice"), &functions);
  while (const io_object_t function = IOIteratorNext(functions)) {
    if (CFDictionaryRef properties = Properties(function)) {
      CFRelease(properties);
      ++entries;
    }
    IOObjectRelease(function);
  }
  IOObjectRelease(functions);
  return entries;
}

class BenchTracker : public telemetry::macos::HWDeviceTrackerMacos {
 public:
  using HWDeviceTrackerMacos::HWDeviceTrackerMacos;

  // A refresh as the refresh timer runs it.
  size_t Refresh() {
    std::lock_guard lock(m_mutex);
    UpdateDeviceInventory();
    return m_trackedDevices.size();
  }
};

void BM_BareEnumeration(benchmark::State& state) {
  Registry registry;
  size_t entries = 0;
  for (auto _ : state) {
    entries = BareEnumeration();
    benchmark::DoNotOptimize(entries);
  }
  if (entries != kUsbDevices * kInterfacesPerDevice + kPciFunctions) {
    state.SkipWithError("the registry does not hold the entries");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries));
}
BENCHMARK(BM_BareEnumeration)->Unit(benchmark::kMillisecond);

void BM_UpdateDeviceInventory(benchmark::State& state) {
  Registry registry;
  auto tracker = std::make_shared<BenchTracker>(
      "HWDeviceTracker", quelt::config::CreateMemoryStorage(),
      quelt::log::CreateLoggerGroup(quelt::log::Level::Error));
  tracker->OnInit();
  size_t devices = 0;
  for (auto _ : state) {
    devices = tracker->Refresh();
    benchmark::DoNotOptimize(devices);
  }
  if (devices != kUsbDevices * kInterfacesPerDevice + kPciFunctions) {
    state.SkipWithError("the inventory does not hold every device");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(devices));
}
BENCHMARK(BM_UpdateDeviceInventory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
