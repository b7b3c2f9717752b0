/*
 * Samples seven providers on one serial queue and turns their readings into a single
 * device_perf_event_t for a C callback. A start request checks the interval and posts the timer
 * setup to the queue; each timer firing, like a direct reportNow, runs tick(), which zeroes a
 * record, fills it provider by provider, logs it and hands it to the callback. The CPU part needs
 * state between ticks: fillCPU measures against a baseline sample that it replaces itself. The
 * callback slot is atomic, because setEventCallback writes it on the caller's thread while tick()
 * reads it on the queue.
 */
#include "DevicePerfEvents/devicePerfEvents.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Common/Logger.h"
#include "Common/cString.h"
#include "Common/cfUtils.h"
#include "Common/commonUtils.h"

namespace Pelmora {

namespace {

// Bounds both the GPU and the battery array of the record; a value above the length of either
// array would make tick() write outside it.
constexpr size_t kMaxEntries = 3;

// Each top-level entry of the record's dictionary as pretty JSON, one line each; an entry that
// JSON cannot hold is left out.
void LogRecord(const device_perf_event_t& record) {
  CFRef<CFDictionaryRef> map = CommonUtils::dictionary(record);
  Logger::logDebug("dispatching device perf event");
  const CFIndex count = CFDictionaryGetCount(map.get());
  std::vector<const void*> keys(static_cast<size_t>(count));
  std::vector<const void*> values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(map.get(), keys.data(), values.data());
  for (size_t i = 0; i < keys.size(); ++i) {
    // CFDictionaryGetKeysAndValues retains nothing, so keys and values are borrowed from map,
    // which must outlive this loop. The type callbacks make the one-pair dictionary retain its own
    // key and value.
    CFRef<CFDictionaryRef> entry(CFDictionaryCreate(kCFAllocatorDefault, &keys[i], &values[i], 1,
                                                    &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks));
    const std::optional<std::string> text = jsonText(entry.get(), true);
    if (text && isValidUtf8(*text)) {
      Logger::shared().log(LogLevel::debug, *text);
    }
  }
}

}  // namespace

DevicePerfEvents::DevicePerfEvents(
    std::shared_ptr<ICPUPerfInfoProvider> cpuPerfInfoProvider,
    std::shared_ptr<IGPUPerfInfoProvider> gpuPerfInfoProvider,
    std::shared_ptr<INetworkPerfInfoProvider> networkPerfInfoProvider,
    std::shared_ptr<IDiskPerfInfoProvider> diskPerfInfoProvider,
    std::shared_ptr<IMemoryPerfInfoProvider> memoryPerfInfoProvider,
    std::shared_ptr<IThermalPerfInfoProvider> thermalPerfInfoProvider,
    std::shared_ptr<IBatteryPerfInfoProvider> batteryPerfInfoProvider,
    device_perf_events_callback_t devicePerfEventsCallback)
    : m_cpuPerfInfoProvider(std::move(cpuPerfInfoProvider)),
      m_gpuPerfInfoProvider(std::move(gpuPerfInfoProvider)),
      m_networkPerfInfoProvider(std::move(networkPerfInfoProvider)),
      m_diskPerfInfoProvider(std::move(diskPerfInfoProvider)),
      m_memoryPerfInfoProvider(std::move(memoryPerfInfoProvider)),
      m_thermalPerfInfoProvider(std::move(thermalPerfInfoProvider)),
      m_batteryPerfInfoProvider(std::move(batteryPerfInfoProvider)),
      m_eventCallback(devicePerfEventsCallback),
      m_baselineSample(CPUPerfInfo::make(0, 0, 0, 0)),
      m_execQueue(dispatch_queue_create("com.vasq.reourceConsumerEvents", DISPATCH_QUEUE_SERIAL)) {}

DevicePerfEvents::~DevicePerfEvents() {
  m_timer.stop();
  dispatch_release(m_execQueue);
}

DevicePerfEvents::Callback DevicePerfEvents::eventCallback() const { return m_eventCallback.load(); }

void DevicePerfEvents::setEventCallback(Callback callback) { m_eventCallback.store(callback); }

bool DevicePerfEvents::startListeningAt(int64_t intervalSeconds) {
  // The check runs on the caller's thread, so a refused interval is known at once and leaves a
  // running timer untouched. A return of true means only that the start has been posted.
  if (!RepeatingTimer::validInterval(static_cast<double>(intervalSeconds), "DevicePerfEvents")) {
    return false;
  }
  std::weak_ptr<DevicePerfEvents> weak = weak_from_this();
  dispatch_async(m_execQueue, [weak, intervalSeconds] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->m_interval = intervalSeconds;
    // A timer started before is cancelled, so that only one ever fires.
    self->m_timer.stop();
    const double seconds = static_cast<double>(intervalSeconds);
    // The same value serves as first delay and as period. The handler holds a weak pointer; a
    // strong one would form a cycle, since this object owns m_timer.
    self->m_timer.start(self->m_execQueue, seconds, seconds, [weak] {
      if (auto source = weak.lock()) {
        source->tick();
      }
    });
  });
  return true;
}

// Posts the stop behind whatever the queue already holds, so a report queued earlier can still
// reach the callback. Because the slot is cleared, a later start delivers nothing until
// setEventCallback fills it again.
void DevicePerfEvents::stopListening() {
  std::weak_ptr<DevicePerfEvents> weak = weak_from_this();
  dispatch_async(m_execQueue, [weak] {
    if (auto self = weak.lock()) {
      self->m_timer.stop();
      self->m_eventCallback.store(nullptr);
    }
  });
}

void DevicePerfEvents::reportNow() {
  dispatch_sync(m_execQueue, [this] { tick(); });
}

// Turns two cumulative samples into percentages of the ticks between them. base refers to
// m_baselineSample itself, so the baseline may be replaced only after the last share is computed;
// done earlier, each difference would be 0.
void DevicePerfEvents::fillCPU(device_perf_event_t& record, const CPUPerfInfo& sample) {
  const CPUPerfInfo& base = m_baselineSample;
  const double ticks = sample.totalTime - base.totalTime;
  if (ticks <= 0) {
    // Nothing to divide by: no tick has passed, or the counters went back (a processor taken
    // offline, a counter wrapped). The shares stay 0; a sample that went back becomes the
    // baseline, so that the next report is measured from it.
    if (ticks < 0) {
      m_baselineSample = sample;
    }
    return;
  }
  auto share = [ticks](int64_t now, int64_t before) {
    return static_cast<float>(static_cast<double>(now - before) / ticks) * 100.0f;
  };
  record.cpu_utilization.user_percent = share(sample.userTime, base.userTime);
  record.cpu_utilization.idle_percent = share(sample.idleTime, base.idleTime);
  record.cpu_utilization.system_percent = share(sample.systemTime, base.systemTime);
  // Busy share: the growth of total less idle, which also takes in nice time. From user 100, idle
  // 300, system 100 to 150, 400, 150 the total grows by 200 and the busy part from 200 to 300, so
  // the result is 50.
  record.cpu_utilization.total_time =
      static_cast<float>(((sample.totalTime - static_cast<double>(sample.idleTime)) -
                          (base.totalTime - static_cast<double>(base.idleTime))) /
                         ticks) *
      100.0f;
  m_baselineSample = sample;
}

void DevicePerfEvents::tick() {
  device_perf_event_t record;
  // The counts index the arrays below and have to start at 0; the same clearing supplies the zeros
  // for providers that give nothing.
  std::memset(&record, 0, sizeof(record));
  bool anyReading = false;

  if (const std::optional<CPUPerfInfo> cpu = m_cpuPerfInfoProvider->tryGetCPU()) {
    fillCPU(record, *cpu);
    anyReading = true;
  }

  if (const std::optional<std::vector<GPUPerfInfo>> gpus = m_gpuPerfInfoProvider->tryGetGPU()) {
    for (const GPUPerfInfo& gpu : *gpus) {
      if (record.gpu_count == kMaxEntries) {
        break;
      }
      gpu_utilization_t& entry = record.gpu_utilization[record.gpu_count++];
      copyCString(gpu.model, entry.model, sizeof(entry.model));
      entry.vendor_id = gpu.vendorId;
      entry.device_id = gpu.deviceId;
      entry.total_memory = gpu.totalMemory;
      entry.integrated = gpu.integratedGPU;
      entry.utilization = gpu.gpuUtilization;
    }
    anyReading = true;
  }

  if (const std::optional<std::vector<NetworkPerfInfo>> interfaces =
          m_networkPerfInfoProvider->tryGetNetwork()) {
    uint64_t inErrors = 0;
    uint64_t outErrors = 0;
    for (const NetworkPerfInfo& interface : *interfaces) {
      // The clamp is applied at each step in 64 bits, so the later narrowing cannot wrap:
      // 4000000000 twice gives 4294967295, not 3705032704.
      inErrors = std::min<uint64_t>(inErrors + interface.inErrors, UINT32_MAX);
      outErrors = std::min<uint64_t>(outErrors + interface.outErrors, UINT32_MAX);
    }
    record.network_info.in_errors = static_cast<uint32_t>(inErrors);
    record.network_info.out_errors = static_cast<uint32_t>(outErrors);
    anyReading = true;
  }

  if (const std::optional<DiskPerfInfo> disk = m_diskPerfInfoProvider->tryGetPerfInfo()) {
    record.disk_info.read_frequency = disk->readFrequency;
    record.disk_info.write_frequency = disk->writeFrequency;
    record.disk_info.read_speed = disk->readSpeed;
    record.disk_info.write_speed = disk->writeSpeed;
    record.disk_info.total_free_space = disk->totalFreeSpace;
    anyReading = true;
  }

  if (const std::optional<MemoryPerfInfo> memory = m_memoryPerfInfoProvider->tryGetPerfInfo()) {
    record.memory_info.total_physical = memory->totalPhysical;
    record.memory_info.committed_bytes_in_use = memory->inUse;
    record.memory_info.usage_percent = memory->usagePercent;
    record.memory_info.paging_file_usage = memory->pageFileUsage;
    anyReading = true;
  }

  if (const std::optional<ThermalPerfInfo> thermal = m_thermalPerfInfoProvider->tryGetPerfInfo()) {
    record.thermal_info.cpu_temperature = thermal->cpuTemperature;
    anyReading = true;
  }

  const std::optional<std::vector<BatteryPerfInfo>> batteries =
      m_batteryPerfInfoProvider->tryGetPerfInfo();
  // An empty list counts as a reading, as it does for GPUs and interfaces; the report is dropped
  // only when all seven optionals are empty.
  if (!batteries && !anyReading) {
    Logger::logError("Error: Could not create device perf event.");
    return;
  }
  if (batteries) {
    for (const BatteryPerfInfo& battery : *batteries) {
      if (record.battery_count == kMaxEntries) {
        break;
      }
      battery_info_t& entry = record.battery_info[record.battery_count++];
      copyCString(battery.serialNumber, entry.serial_no, sizeof(entry.serial_no));
      // Tested before the cast, because a negative number turned unsigned becomes huge: -5 would
      // read as 18446744073709551611.
      entry.capacity_remaining =
          battery.capacityRemaining > 0 ? static_cast<uint64_t>(battery.capacityRemaining) : 0;
      entry.charge_rate = static_cast<float>(battery.chargeRate);
      entry.discharge_rate = static_cast<float>(battery.dischargeRate);
    }
  }

  LogRecord(record);
  // Loaded once into a local: a second load could find null if setEventCallback ran between the
  // test and the call.
  if (const Callback callback = m_eventCallback.load()) {
    callback(&record);
  }
}

}  // namespace Pelmora
