// The device-performance source: once per interval it asks its seven providers (CPU, GPU,
// network, disk, memory, thermal, battery) for a reading, packs what they give into one
// device_perf_event_t and hands it to the host's callback.
//
// Contract:
//  1. Everything runs on the source's serial queue ("com.vasq.reourceConsumerEvents"): the
//     start and stop work, every report, every provider call and the callback, so none of them
//     overlap and no lock is needed (IEventsSource for the callback slot and the start).
//  2. The first report comes one interval after the start, then one every interval.
//  3. A provider that gives nothing leaves its part of the record zero. When none of the seven
//     gives anything the report is dropped with "Error: Could not create device perf event.".
//     No failure stops the timer.
//  4. CPU shares cover the time since the previous successful CPU sample (since boot for the
//     first report). When no ticks have passed (or the counters went back) the four shares are
//     0: there is nothing to divide by.
//  5. At most three GPUs and three batteries are kept, in their providers' order; network
//     error counts are summed up to 4294967295; a negative battery capacity is 0.
//  6. The record lives only during the callback; it is logged at debug level first.
//  7. Reports hold the source weakly: a source released between reports makes no more.
#pragma once

#include <dispatch/dispatch.h>

#include <atomic>
#include <memory>

#include "Common/Pelmora.h"
#include "Common/eventsSource.h"
#include "Common/repeatingTimer.h"
#include "DevicePerfEvents/batteryPerfInfoProvider.h"
#include "DevicePerfEvents/cpuPerfInfoProvider.h"
#include "DevicePerfEvents/diskPerfInfoProvider.h"
#include "DevicePerfEvents/gpuPerfInfoProvider.h"
#include "DevicePerfEvents/memoryPerfInfoProvider.h"
#include "DevicePerfEvents/networkPerfInfoProvider.h"
#include "DevicePerfEvents/thermalPerfInfoProvider.h"

namespace Pelmora {

class DevicePerfEvents : public IEventsSource<device_perf_event_t>,
                         public std::enable_shared_from_this<DevicePerfEvents> {
 public:
  DevicePerfEvents(std::shared_ptr<ICPUPerfInfoProvider> cpuPerfInfoProvider,
                   std::shared_ptr<IGPUPerfInfoProvider> gpuPerfInfoProvider,
                   std::shared_ptr<INetworkPerfInfoProvider> networkPerfInfoProvider,
                   std::shared_ptr<IDiskPerfInfoProvider> diskPerfInfoProvider,
                   std::shared_ptr<IMemoryPerfInfoProvider> memoryPerfInfoProvider,
                   std::shared_ptr<IThermalPerfInfoProvider> thermalPerfInfoProvider,
                   std::shared_ptr<IBatteryPerfInfoProvider> batteryPerfInfoProvider,
                   device_perf_events_callback_t devicePerfEventsCallback);
  ~DevicePerfEvents() override;
  DevicePerfEvents(const DevicePerfEvents&) = delete;
  DevicePerfEvents& operator=(const DevicePerfEvents&) = delete;

  Callback eventCallback() const override;
  void setEventCallback(Callback callback) override;
  bool startListeningAt(int64_t intervalSeconds) override;
  void stopListening() override;

  // One report now, on the source's queue; returns when it is done (never from that queue).
  void reportNow();

 private:
  void tick();
  void fillCPU(device_perf_event_t& record, const CPUPerfInfo& sample);

  const std::shared_ptr<ICPUPerfInfoProvider> m_cpuPerfInfoProvider;
  const std::shared_ptr<IGPUPerfInfoProvider> m_gpuPerfInfoProvider;
  const std::shared_ptr<INetworkPerfInfoProvider> m_networkPerfInfoProvider;
  const std::shared_ptr<IDiskPerfInfoProvider> m_diskPerfInfoProvider;
  const std::shared_ptr<IMemoryPerfInfoProvider> m_memoryPerfInfoProvider;
  const std::shared_ptr<IThermalPerfInfoProvider> m_thermalPerfInfoProvider;
  const std::shared_ptr<IBatteryPerfInfoProvider> m_batteryPerfInfoProvider;
  std::atomic<Callback> m_eventCallback;

  // On the queue only.
  int64_t m_interval = 5;
  CPUPerfInfo m_baselineSample;
  RepeatingTimer m_timer;

  dispatch_queue_t m_execQueue;
};

}  // namespace Pelmora
