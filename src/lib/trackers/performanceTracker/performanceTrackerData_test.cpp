#include "trackers/performanceTracker/performanceTrackerData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace telemetry::testing {
namespace {

const EventProperty* Find(const PropertyList& list, const std::string& name) {
  for (const auto& p : list) {
    if (p.m_name == name) {
      return &p;
    }
  }
  return nullptr;
}

std::vector<std::string> Names(const PropertyList& list) {
  std::vector<std::string> names;
  for (const auto& p : list) {
    names.push_back(p.m_name);
  }
  return names;
}

// The analytics code and flag of every row, and the value kind it must carry.
struct Expected {
  uint32_t code;
  bool flag;
  bool optional;
  const std::type_info* value;
};

void CheckRows(const EventData& data, const std::vector<std::pair<std::string, Expected>>& rows,
               bool quorv) {
  const PropertyList& list = quorv ? data.GetQuorvPropertiesDesc(1) : data.GetApiPropertiesDesc(1);
  for (const auto& [name, e] : rows) {
    SCOPED_TRACE(name);
    const EventProperty* p = Find(list, name);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->m_isOptional, e.optional);
    const bool isBool = *e.value == typeid(bool);
    const bool isText = *e.value == typeid(quelt::PlatformString);
    EXPECT_EQ(p->m_isBoolean, isBool);
    EXPECT_EQ(p->m_isArithmetic, !isText);
    EXPECT_FALSE(p->m_isDuration);
    EXPECT_FALSE(p->m_isContainer);
    EXPECT_TRUE(p->m_isSupported(data));
    if (e.optional) {
      EXPECT_EQ(*p->m_innerType, *e.value);
    }
    if (quorv) {
      EXPECT_EQ(p->m_quorvFieldType, e.code);
      EXPECT_EQ(p->m_quorvIdentity, e.flag);
    } else {
      EXPECT_FALSE(p->m_quorvFieldType);
      EXPECT_FALSE(p->m_quorvIdentity);
    }
  }
}

TEST(PerformanceTrackerProcessDataTest, BothTablesHoldTheTwelvePropertiesInTheirOrders) {
  const PerformanceTrackerProcessData data;
  EXPECT_EQ(Names(data.GetApiPropertiesDesc(1)),
            (std::vector<std::string>{"process_count", "user", "name", "version",
                                      "processor_usage_percentage", "memory_usage_percentage",
                                      "disk_io_bytes_sec", "network_interface_bytes_sec",
                                      "gpu_usage0", "gpu_usage1", "gpu_usage2",
                                      "is_loaded_from_tw"}));
  EXPECT_EQ(Names(data.GetQuorvPropertiesDesc(1)),
            (std::vector<std::string>{"user", "name", "version", "process_count",
                                      "processor_usage_percentage", "memory_usage_percentage",
                                      "disk_io_bytes_sec", "network_interface_bytes_sec",
                                      "gpu_usage0", "gpu_usage1", "gpu_usage2",
                                      "is_loaded_from_tw"}));
  const auto* text = &typeid(quelt::PlatformString);
  const auto* dbl = &typeid(double);
  const std::vector<std::pair<std::string, Expected>> rows = {
      {"user", {10, true, false, text}},
      {"name", {10, true, false, text}},
      {"version", {10, true, false, text}},
      {"process_count", {11, true, false, &typeid(int32_t)}},
      {"processor_usage_percentage", {14, true, false, dbl}},
      {"memory_usage_percentage", {14, true, false, dbl}},
      {"disk_io_bytes_sec", {14, true, false, dbl}},
      {"network_interface_bytes_sec", {14, true, false, dbl}},
      {"gpu_usage0", {14, true, false, dbl}},
      {"gpu_usage1", {14, true, false, dbl}},
      {"gpu_usage2", {14, true, false, dbl}},
      {"is_loaded_from_tw", {15, false, true, &typeid(bool)}},
  };
  CheckRows(data, rows, false);
  CheckRows(data, rows, true);
  for (unsigned version : {0u, 2u}) {
    EXPECT_THROW(data.GetApiPropertiesDesc(version), std::out_of_range);
    EXPECT_THROW(data.GetQuorvPropertiesDesc(version), std::out_of_range);
  }
}

TEST(PerformanceTrackerProcessDataTest, ValuesHaveTheirTextsListsAndHashes) {
  PerformanceTrackerProcessData data;
  data.m_processCount = -1;
  data.m_processorUsagePercentage = -0.0;
  data.m_memoryUsagePercentage = 12.5;
  data.m_diskIoBytesSec = 100.0;
  data.m_gpuUsage[1] = 0.25;
  const PropertyList& list = data.GetApiPropertiesDesc(1);
  auto p = [&](const char* name) { return Find(list, name); };
  EXPECT_EQ(p("process_count")->m_toString(data), "-1");
  EXPECT_EQ(p("process_count")->m_hash(data), ~uint64_t{0});
  EXPECT_EQ(p("processor_usage_percentage")->m_hash(data), 0u);
  EXPECT_EQ(p("memory_usage_percentage")->m_toString(data), "12.5");
  EXPECT_EQ(p("disk_io_bytes_sec")->m_toString(data), "100");
  double quarter = 0.25;
  uint64_t bits = 0;
  std::memcpy(&bits, &quarter, sizeof bits);
  EXPECT_EQ(p("gpu_usage1")->m_hash(data), bits);
  EXPECT_EQ(p("gpu_usage1")->m_toString(data), "0.25");
  EXPECT_EQ(p("gpu_usage2")->m_toString(data), "0");
  // Empty texts are present.
  EXPECT_TRUE(p("user")->m_hasValue(data));
  EXPECT_EQ(p("user")->m_toStringArray(data), std::vector<quelt::PlatformString>{""});

  struct Case {
    std::optional<bool> value;
    bool has;
    const char* text;
    size_t listSize;
    uint64_t hash;
  };
  for (const Case& c : {Case{std::nullopt, false, "", 0, 0}, Case{false, true, "false", 1, 0},
                        Case{true, true, "true", 1, 1}}) {
    data.m_isLoadedFromTw = c.value;
    SCOPED_TRACE(c.text);
    EXPECT_EQ(p("is_loaded_from_tw")->m_hasValue(data), c.has);
    EXPECT_EQ(p("is_loaded_from_tw")->m_toString(data), c.text);
    EXPECT_EQ(p("is_loaded_from_tw")->m_toStringArray(data).size(), c.listSize);
    EXPECT_EQ(p("is_loaded_from_tw")->m_hash(data), c.hash);
  }
}

TEST(PerformanceTrackerDeviceDataTest, TheTablesListTheSixtyOneCountersAlike) {
  const PerformanceTrackerDeviceData data{DevicePerfData{}};
  const PropertyList& api = data.GetApiPropertiesDesc(1);
  ASSERT_EQ(api.size(), 61u);
  EXPECT_EQ(Names(api), Names(data.GetQuorvPropertiesDesc(1)));
  EXPECT_EQ(api[0].m_name, "battery_status_charge_rate");
  EXPECT_EQ(api[38].m_name, "memory_pages_sec");
  EXPECT_EQ(api[39].m_name, "gpu_name0");
  EXPECT_EQ(api[60].m_name, "system_type");
  const auto* text = &typeid(quelt::PlatformString);
  const auto* dbl = &typeid(double);
  const auto* u64 = &typeid(uint64_t);
  const std::vector<std::pair<std::string, Expected>> rows = {
      {"battery_status_charge_rate", {14, true, true, dbl}},
      {"memory_usage_percent", {14, true, true, dbl}},
      {"network_interface_packets_outbound_errors", {11, true, true, &typeid(int32_t)}},
      {"network_interface_packets_received_errors", {11, true, true, &typeid(int32_t)}},
      {"thermal_zone_information_throttle_reason", {10, true, true, text}},
      {"memory_pages_sec", {14, true, true, dbl}},
      {"gpu_name2", {10, true, true, text}},
      {"gpu_usage0", {14, true, false, dbl}},
      {"gpu_manufacturer1", {10, false, true, text}},
      {"gpu_shared_memory_usage_bytes2", {12, false, true, u64}},
      {"gpu_dedicated_memory_usage_bytes0", {12, false, true, u64}},
      {"gpu_shared_memory_capacity_bytes", {12, false, true, u64}},
      {"gpu_dedicated_memory_capacity_bytes2", {12, false, true, u64}},
      {"processor", {10, false, true, text}},
      {"physical_memory_bytes", {12, false, true, u64}},
      {"system_type", {10, false, true, text}},
  };
  CheckRows(data, rows, false);
  CheckRows(data, rows, true);
  // Every counter but the GPU usages is optional; all carry one analytics code.
  for (const EventProperty& p : data.GetQuorvPropertiesDesc(1)) {
    SCOPED_TRACE(p.m_name);
    EXPECT_EQ(p.m_isOptional, p.m_name.rfind("gpu_usage", 0) != 0);
    EXPECT_TRUE(p.m_quorvFieldType);
  }
  EXPECT_THROW(data.GetQuorvPropertiesDesc(2), std::out_of_range);
}

// The index-i GPU texts of a record, "-" for unset.
std::vector<std::string> GpuNames(const PerformanceTrackerDeviceData& data) {
  std::vector<std::string> names;
  for (const auto& name : data.m_gpuName) {
    names.push_back(name ? *name : "-");
  }
  return names;
}

TEST(PerformanceTrackerDeviceDataTest, TheRecordTakesTheCountersAndAtMostThreeGpus) {
  {
    SCOPED_TRACE("all unset");
    const PerformanceTrackerDeviceData data{DevicePerfData{}};
    for (const EventProperty& p : data.GetApiPropertiesDesc(1)) {
      SCOPED_TRACE(p.m_name);
      const bool usage = p.m_name.rfind("gpu_usage", 0) == 0;
      EXPECT_EQ(p.m_hasValue(data), usage);
      EXPECT_EQ(p.m_toString(data), usage ? "0" : "");
      EXPECT_EQ(p.m_toStringArray(data).size(), usage ? 1u : 0u);
    }
  }
  auto gpu = [](const char* name, double usage, uint64_t capacity) {
    GpuInformation g;
    g.name = name;
    g.usage = usage;
    g.manufacturer = std::string("maker of ") + name;
    g.dedicatedMemoryCapacityBytes = capacity;
    g.dedicatedMemoryUsageBytes = capacity / 2;
    g.sharedMemoryUsageBytes = capacity / 4;
    return g;
  };
  {
    SCOPED_TRACE("one GPU and counters");
    DevicePerfData input;
    input.network_interface_packets_outbound_errors = -5;
    input.thermal_zone_information_throttle_reason = "hot";
    input.memory_pages_sec = 1.5;
    input.gpuSharedMemoryCapacityBytes = 4096;
    input.gpus.emplace();
    input.gpus->emplace("a", gpu("A", 0.5, 800));
    const PerformanceTrackerDeviceData data(input);
    const PropertyList& list = data.GetApiPropertiesDesc(1);
    auto text = [&](const char* name) { return Find(list, name)->m_toString(data); };
    EXPECT_EQ(text("network_interface_packets_outbound_errors"), "-5");
    EXPECT_EQ(Find(list, "network_interface_packets_outbound_errors")->m_hash(data),
              static_cast<uint64_t>(int64_t{-5}));
    EXPECT_EQ(text("thermal_zone_information_throttle_reason"), "hot");
    EXPECT_EQ(text("memory_pages_sec"), "1.5");
    EXPECT_EQ(text("gpu_shared_memory_capacity_bytes"), "4096");
    EXPECT_EQ(GpuNames(data), (std::vector<std::string>{"A", "-", "-"}));
    EXPECT_EQ(text("gpu_usage0"), "0.5");
    EXPECT_EQ(text("gpu_manufacturer0"), "maker of A");
    EXPECT_EQ(text("gpu_dedicated_memory_capacity_bytes0"), "800");
    EXPECT_EQ(text("gpu_dedicated_memory_usage_bytes0"), "400");
    EXPECT_EQ(text("gpu_shared_memory_usage_bytes0"), "200");
    EXPECT_EQ(text("gpu_usage1"), "0");
    EXPECT_FALSE(Find(list, "gpu_manufacturer1")->m_hasValue(data));
    EXPECT_FALSE(Find(list, "processor")->m_hasValue(data));
    EXPECT_FALSE(Find(list, "physical_memory_bytes")->m_hasValue(data));
    EXPECT_FALSE(Find(list, "system_type")->m_hasValue(data));
  }
  {
    SCOPED_TRACE("an empty map");
    DevicePerfData input;
    input.gpuSharedMemoryCapacityBytes = 7;
    input.gpus.emplace();
    const PerformanceTrackerDeviceData data(input);
    EXPECT_EQ(GpuNames(data), (std::vector<std::string>{"-", "-", "-"}));
    EXPECT_EQ(data.m_gpuSharedMemoryCapacityBytes, 7u);
  }
  {
    SCOPED_TRACE("five GPUs");
    DevicePerfData input;
    input.gpus.emplace();
    for (const char* name : {"A", "B", "C", "D", "E"}) {
      input.gpus->emplace(name, gpu(name, 1.0, 100));
    }
    const PerformanceTrackerDeviceData data(input);
    // Three distinct GPUs of the map, each with its own fields at its index.
    std::vector<std::string> names = GpuNames(data);
    ASSERT_EQ(names.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ASSERT_NE(names[i], "-");
      EXPECT_EQ(data.m_gpuManufacturer[i], "maker of " + names[i]);
      EXPECT_EQ(data.m_gpuUsage[i], 1.0);
    }
    EXPECT_NE(names[0], names[1]);
    EXPECT_NE(names[1], names[2]);
    EXPECT_NE(names[0], names[2]);
  }
}

}  // namespace
}  // namespace telemetry::testing
