// The C pair of the device-performance kind: the providers built from one registry searcher and
// one command runner, which the register call shares among them.
#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"
#include "DevicePerfEvents/devicePerfEvents.h"

namespace {
// Shared by the register and unregister functions below, so both act on the same source.
Pelmora::entry::Slot<Pelmora::DevicePerfEvents> s_devicePerfEvents;
}

PELMORA_API bool registerDevicePerfEventsCallback(device_perf_events_callback_t callback,
                                                  uint32_t interval) {
  Pelmora::Logger::logDebug("::registerDevicePerfEventsCallback");
  if (callback == nullptr) {
    // A source without a callback would sample the machine for nobody.
    Pelmora::Logger::logError("registerDevicePerfEventsCallback: a null callback is refused.");
    return false;
  }
  // The first callable builds the source with all its providers, the second starts it. interval is
  // unsigned and widens to 64 bits, so it cannot arrive negative; 0 does get through to
  // startListeningAt, which refuses it and makes the second callable give false.
  return s_devicePerfEvents.fill(
      [&] {
        using namespace Pelmora;
        auto commandRunner = std::make_shared<CommandRunner>();
        // One registry object serves the media, block-device, GPU and battery providers; the
        // command runner serves the system profiler and the temperature sensor.
        auto ioRegistry = std::make_shared<IORegistry>();
        auto systemProfiler = std::make_shared<SystemProfiler>(commandRunner);
        auto mediaInfoProvider = std::make_shared<MediaDevicePerfInfoProvider>(ioRegistry);
        auto fileSystemInfoProvider = std::make_shared<FileSystemPerfInfoProvider>();
        auto blockDeviceInfoProvider = std::make_shared<BlockDevicePerfInfoProvider>(ioRegistry);
        return std::make_shared<DevicePerfEvents>(
            std::make_shared<CPUPerfInfoProvider>(),
            std::make_shared<GPUPerfInfoProvider>(ioRegistry, systemProfiler),
            std::make_shared<NetworkPerfInfoProvider>(),
            std::make_shared<DiskPerfInfoProvider>(blockDeviceInfoProvider, mediaInfoProvider,
                                                   fileSystemInfoProvider),
            std::make_shared<MemoryPerfInfoProvider>(std::make_shared<HostStatistics>()),
            std::make_shared<ThermalPerfInfoProvider>(
                std::make_shared<TemperatureSensor>(commandRunner)),
            std::make_shared<BatteryPerfInfoProvider>(ioRegistry), callback);
      },
      [&](const auto& source) { return source->startListeningAt(interval); });
}

PELMORA_API void unregisterDevicePerfEventsCallback(void) {
  Pelmora::Logger::logDebug("::unregisterDevicePerfEventsCallback");
  // stopListening posts its work and returns without waiting, so the end of this callable does not
  // mean that the timer has stopped yet.
  s_devicePerfEvents.clear([](const auto& source) { source->stopListening(); });
}
