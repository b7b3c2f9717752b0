// The data of the performance tracker's two events: "app_resource_consumption", one application
// and what it consumed, and "Performance Counters", device-wide counters.
//
// Contract:
//  - Both classes share the GPU fields of PerformanceTrackerData (three GPUs at most). Each has
//    one version of each table; the analytics table of the process data lists the same twelve
//    properties as its client API table with the three texts first; the two device tables are
//    the same 61 properties in the same order.
//  - An optional without value has no value, the empty text, the empty list and the hash 0; a
//    double is written in the shortest form that reads back to it and hashes to its bits (0
//    for either zero).
//  - A record is filled by one thread before it is raised and only read afterwards. The tables
//    are built during static initialisation and are read-only; asking for version 0 or above 1
//    throws std::out_of_range.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"

namespace telemetry {

inline constexpr size_t kPerformanceGpuCount = 3;

// One GPU of the device counters.
struct GpuInformation {
  std::optional<quelt::PlatformString> name;
  double usage = 0.0;
  std::optional<quelt::PlatformString> manufacturer;
  std::optional<uint64_t> sharedMemoryUsageBytes;
  std::optional<uint64_t> dedicatedMemoryUsageBytes;
  std::optional<uint64_t> dedicatedMemoryCapacityBytes;
};

// The device counters, each named after its property (rows 12 and 13 are whole numbers, the
// throttle reason a text, the others doubles). X(type, name) once per counter, in table order.
#define TLM_DEVICE_PERF_COUNTERS(X)                        \
  X(double, battery_status_charge_rate)                    \
  X(double, battery_status_discharge_rate)                 \
  X(double, battery_status_remaining_capacity)             \
  X(double, logicaldisk_free_space_mbytes)                 \
  X(double, memory_page_faults_sec)                        \
  X(double, memory_page_reads_sec)                         \
  X(double, memory_page_writes_sec)                        \
  X(double, memory_transition_faults_sec)                  \
  X(double, memory_cache_faults_sec)                       \
  X(double, memory_commited_bytes_in_use)                  \
  X(double, memory_usage_percent)                          \
  X(int32_t, network_interface_packets_outbound_errors)    \
  X(int32_t, network_interface_packets_received_errors)    \
  X(double, paging_file_usage)                             \
  X(double, physicaldisk_avg_disk_bytes_read)              \
  X(double, physicaldisk_avg_disk_bytes_transfer)          \
  X(double, physicaldisk_avg_disk_bytes_write)             \
  X(double, physicaldisk_avg_disk_bytes_queue_length)      \
  X(double, physicaldisk_avg_disk_read_queue_length)       \
  X(double, physicaldisk_avg_disk_sec_read)                \
  X(double, physicaldisk_avg_disk_sec_transfer)            \
  X(double, physicaldisk_avg_disk_sec_write)               \
  X(double, physicaldisk_avg_disk_write_queue_length)      \
  X(double, physicaldisk_avg_disk_read_totaltime)          \
  X(double, physicaldisk_avg_disk_write_totaltime)         \
  X(double, physicaldisk_idle_totaltime)                   \
  X(double, processor_total_interrupts_sec)                \
  X(double, processor_total_c1_totaltime)                  \
  X(double, processor_total_c2_totaltime)                  \
  X(double, processor_total_c3_totaltime)                  \
  X(double, processor_total_dpc_totaltime)                 \
  X(double, processor_total_idle_totaltime)                \
  X(double, processor_total_interrupt_totaltime)           \
  X(double, processor_total_privileged_totaltime)          \
  X(double, processor_total_processor_totaltime)           \
  X(double, processor_total_user_totaltime)                \
  X(double, thermal_zone_information_zone_temperature)     \
  X(quelt::PlatformString, thermal_zone_information_throttle_reason) \
  X(double, memory_pages_sec)

// The input of a "Performance Counters" record; every field empty by default.
struct DevicePerfData {
#define TLM_DEVICE_PERF_FIELD(type, name) std::optional<type> name;
  TLM_DEVICE_PERF_COUNTERS(TLM_DEVICE_PERF_FIELD)
#undef TLM_DEVICE_PERF_FIELD
  std::optional<uint64_t> gpuSharedMemoryCapacityBytes;
  std::optional<std::unordered_map<quelt::PlatformString, GpuInformation>> gpus;
};

// The GPU fields both records share.
class PerformanceTrackerData : public EventData {
 public:
  PerformanceTrackerData() = default;

  std::array<double, kPerformanceGpuCount> m_gpuUsage{};
  std::array<std::optional<quelt::PlatformString>, kPerformanceGpuCount> m_gpuManufacturer;
  std::array<std::optional<uint64_t>, kPerformanceGpuCount> m_gpuSharedMemoryUsageBytes;
  std::array<std::optional<uint64_t>, kPerformanceGpuCount> m_gpuDedicatedMemoryUsageBytes;
  std::optional<uint64_t> m_gpuSharedMemoryCapacityBytes;
  std::array<std::optional<uint64_t>, kPerformanceGpuCount> m_gpuDedicatedMemoryCapacityBytes;
};

// "app_resource_consumption": one application.
class PerformanceTrackerProcessData
    : public EventDataImpl<PerformanceTrackerProcessData, PerformanceTrackerData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  quelt::PlatformString m_user;
  quelt::PlatformString m_name;
  quelt::PlatformString m_version;
  double m_processorUsagePercentage = 0.0;
  double m_memoryUsagePercentage = 0.0;
  double m_diskIoBytesSec = 0.0;
  double m_networkInterfaceBytesSec = 0.0;
  int32_t m_processCount = 0;
  // Not a property: handed to RaiseEvent as the event's identifier when set.
  std::shared_ptr<_TlmUuid> m_eventId;
  std::optional<bool> m_isLoadedFromTw;
};

// "Performance Counters": the device's counters, taken from a DevicePerfData.
class PerformanceTrackerDeviceData
    : public EventDataImpl<PerformanceTrackerDeviceData, PerformanceTrackerData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  explicit PerformanceTrackerDeviceData(const DevicePerfData& data);

  DevicePerfData m_perfData;  // its GPU fields are not used
  std::array<std::optional<quelt::PlatformString>, kPerformanceGpuCount> m_gpuName;
  std::optional<quelt::PlatformString> m_processor;
  std::optional<uint64_t> m_physicalMemoryBytes;
  std::optional<quelt::PlatformString> m_systemType;

 private:
  // The first three GPUs of the map, in its order, at indices 0 to 2.
  void HandleGPUData(const DevicePerfData& data);
};

}  // namespace telemetry
