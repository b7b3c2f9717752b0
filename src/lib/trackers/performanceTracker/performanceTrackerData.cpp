#include "trackers/performanceTracker/performanceTrackerData.h"

#include <type_traits>
#include <utility>

namespace telemetry {

namespace {

// Analytics field type codes of these tables.
constexpr uint32_t kText = 10;
constexpr uint32_t kInt32 = 11;
constexpr uint32_t kUInt64 = 12;
constexpr uint32_t kDouble = 14;
constexpr uint32_t kBool = 15;

// Element `Index` of the array member `Member`.
template <auto Member, size_t Index>
struct ElementGetter {
  using Traits = MemberPointerTraits<decltype(Member)>;
  using Owner = typename Traits::Owner;
  using Value = typename Traits::Value::value_type;
  static const Value& Get(const EventData& data) {
    return (static_cast<const Owner&>(data).*Member)[Index];
  }
};

// The counter `Counter` of a device record's counters.
template <auto Counter>
struct CounterGetter {
  using Value = typename MemberPointerTraits<decltype(Counter)>::Value;
  static const Value& Get(const EventData& data) {
    return static_cast<const PerformanceTrackerDeviceData&>(data).m_perfData.*Counter;
  }
};

template <auto Member, size_t Index>
PropertyRow Element(const char* name) {
  return GetterProperty<ElementGetter<Member, Index>>(name);
}

// A row of the analytics table (with its code and flag) or of the client API table.
PropertyRow Row(PropertyRow row, bool quorv, uint32_t code, bool flag) {
  if (quorv) {
    row.Quorv(code, flag);
  }
  return row;
}

PropertyTable ProcessTable(bool quorv) {
  using T = PerformanceTrackerProcessData;
  const PropertyRow count = Row(Property<&T::m_processCount>("process_count"), quorv, kInt32, true);
  const PropertyRow texts[] = {
      Row(Property<&T::m_user>("user"), quorv, kText, true),
      Row(Property<&T::m_name>("name"), quorv, kText, true),
      Row(Property<&T::m_version>("version"), quorv, kText, true),
  };
  const PropertyRow rest[] = {
      Row(Property<&T::m_processorUsagePercentage>("processor_usage_percentage"), quorv, kDouble,
          true),
      Row(Property<&T::m_memoryUsagePercentage>("memory_usage_percentage"), quorv, kDouble, true),
      Row(Property<&T::m_diskIoBytesSec>("disk_io_bytes_sec"), quorv, kDouble, true),
      Row(Property<&T::m_networkInterfaceBytesSec>("network_interface_bytes_sec"), quorv, kDouble,
          true),
      Row(Element<&T::m_gpuUsage, 0>("gpu_usage0"), quorv, kDouble, true),
      Row(Element<&T::m_gpuUsage, 1>("gpu_usage1"), quorv, kDouble, true),
      Row(Element<&T::m_gpuUsage, 2>("gpu_usage2"), quorv, kDouble, true),
      Row(Property<&T::m_isLoadedFromTw>("is_loaded_from_tw"), quorv, kBool, false),
  };
  // The analytics table has the three texts first, the client API table the count.
  PropertyList list;
  if (!quorv) {
    list.push_back(count);
  }
  for (const PropertyRow& row : texts) {
    list.push_back(row);
  }
  if (quorv) {
    list.push_back(count);
  }
  for (const PropertyRow& row : rest) {
    list.push_back(row);
  }
  return PropertyTable{std::move(list)};
}

PropertyTable DeviceTable(bool quorv) {
  using T = PerformanceTrackerDeviceData;
  PropertyList list;
#define TLM_DEVICE_PERF_ROW(type, name)                                            \
  list.push_back(Row(GetterProperty<CounterGetter<&DevicePerfData::name>>(#name), quorv, \
                     std::is_same_v<type, double>    ? kDouble                     \
                     : std::is_same_v<type, int32_t> ? kInt32                      \
                                                     : kText,                      \
                     true));
  TLM_DEVICE_PERF_COUNTERS(TLM_DEVICE_PERF_ROW)
#undef TLM_DEVICE_PERF_ROW
  const PropertyRow gpus[] = {
      Row(Element<&T::m_gpuName, 0>("gpu_name0"), quorv, kText, true),
      Row(Element<&T::m_gpuName, 1>("gpu_name1"), quorv, kText, true),
      Row(Element<&T::m_gpuName, 2>("gpu_name2"), quorv, kText, true),
      Row(Element<&T::m_gpuUsage, 0>("gpu_usage0"), quorv, kDouble, true),
      Row(Element<&T::m_gpuUsage, 1>("gpu_usage1"), quorv, kDouble, true),
      Row(Element<&T::m_gpuUsage, 2>("gpu_usage2"), quorv, kDouble, true),
      Row(Element<&T::m_gpuManufacturer, 0>("gpu_manufacturer0"), quorv, kText, false),
      Row(Element<&T::m_gpuManufacturer, 1>("gpu_manufacturer1"), quorv, kText, false),
      Row(Element<&T::m_gpuManufacturer, 2>("gpu_manufacturer2"), quorv, kText, false),
      Row(Element<&T::m_gpuSharedMemoryUsageBytes, 0>("gpu_shared_memory_usage_bytes0"), quorv,
          kUInt64, false),
      Row(Element<&T::m_gpuSharedMemoryUsageBytes, 1>("gpu_shared_memory_usage_bytes1"), quorv,
          kUInt64, false),
      Row(Element<&T::m_gpuSharedMemoryUsageBytes, 2>("gpu_shared_memory_usage_bytes2"), quorv,
          kUInt64, false),
      Row(Element<&T::m_gpuDedicatedMemoryUsageBytes, 0>("gpu_dedicated_memory_usage_bytes0"),
          quorv, kUInt64, false),
      Row(Element<&T::m_gpuDedicatedMemoryUsageBytes, 1>("gpu_dedicated_memory_usage_bytes1"),
          quorv, kUInt64, false),
      Row(Element<&T::m_gpuDedicatedMemoryUsageBytes, 2>("gpu_dedicated_memory_usage_bytes2"),
          quorv, kUInt64, false),
      Row(Property<&T::m_gpuSharedMemoryCapacityBytes>("gpu_shared_memory_capacity_bytes"), quorv,
          kUInt64, false),
      Row(Element<&T::m_gpuDedicatedMemoryCapacityBytes, 0>("gpu_dedicated_memory_capacity_bytes0"),
          quorv, kUInt64, false),
      Row(Element<&T::m_gpuDedicatedMemoryCapacityBytes, 1>("gpu_dedicated_memory_capacity_bytes1"),
          quorv, kUInt64, false),
      Row(Element<&T::m_gpuDedicatedMemoryCapacityBytes, 2>("gpu_dedicated_memory_capacity_bytes2"),
          quorv, kUInt64, false),
      Row(Property<&T::m_processor>("processor"), quorv, kText, false),
      Row(Property<&T::m_physicalMemoryBytes>("physical_memory_bytes"), quorv, kUInt64, false),
      Row(Property<&T::m_systemType>("system_type"), quorv, kText, false),
  };
  for (const PropertyRow& row : gpus) {
    list.push_back(row);
  }
  return PropertyTable{std::move(list)};
}

}  // namespace

const PropertyTable PerformanceTrackerProcessData::s_apiPropertyDescs = ProcessTable(false);
const PropertyTable PerformanceTrackerProcessData::s_quorvPropertyDescs = ProcessTable(true);
const PropertyTable PerformanceTrackerDeviceData::s_apiPropertyDescs = DeviceTable(false);
const PropertyTable PerformanceTrackerDeviceData::s_quorvPropertyDescs = DeviceTable(true);

PerformanceTrackerDeviceData::PerformanceTrackerDeviceData(const DevicePerfData& data)
    : m_perfData(data) {
  // Only the counters are kept here; the GPUs go to the shared fields.
  m_perfData.gpuSharedMemoryCapacityBytes.reset();
  m_perfData.gpus.reset();
  HandleGPUData(data);
}

void PerformanceTrackerDeviceData::HandleGPUData(const DevicePerfData& data) {
  m_gpuUsage.fill(0.0);
  m_gpuSharedMemoryCapacityBytes = data.gpuSharedMemoryCapacityBytes;
  if (!data.gpus) {
    return;
  }
  size_t index = 0;
  for (const auto& [id, gpu] : *data.gpus) {
    if (index == kPerformanceGpuCount) {
      break;
    }
    m_gpuName[index] = gpu.name;
    m_gpuUsage[index] = gpu.usage;
    m_gpuManufacturer[index] = gpu.manufacturer;
    m_gpuDedicatedMemoryCapacityBytes[index] = gpu.dedicatedMemoryCapacityBytes;
    m_gpuDedicatedMemoryUsageBytes[index] = gpu.dedicatedMemoryUsageBytes;
    m_gpuSharedMemoryUsageBytes[index] = gpu.sharedMemoryUsageBytes;
    ++index;
  }
}

}  // namespace telemetry
