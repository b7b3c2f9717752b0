// The device-performance source with fake providers: what each reading puts into the record,
// the CPU shares between samples, the reports that are dropped, and the timer.
#include "DevicePerfEvents/devicePerfEvents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Common/testLog.h"

namespace {

using namespace Pelmora;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each fake gives what the test put into it (none: it fails).
struct FakeCPU : ICPUPerfInfoProvider {
  std::vector<std::optional<CPUPerfInfo>> samples;  // one per call, the last one repeated
  size_t next = 0;
  std::optional<CPUPerfInfo> tryGetCPU() override {
    if (samples.empty()) {
      return std::nullopt;
    }
    // next may run past the end; the clamp then keeps giving the last sample. With two samples the
    // calls read index 0, 1, 1 and so on.
    const auto& sample = samples[std::min(next, samples.size() - 1)];
    ++next;
    return sample;
  }
};
// Holds the answer for one provider interface. It stays the same for each call until a test
// changes it, and the empty optional it starts with means a failed reading.
template <typename Interface, typename Value>
struct Fake : Interface {
  std::optional<Value> value;
};
struct FakeGPU : Fake<IGPUPerfInfoProvider, std::vector<GPUPerfInfo>> {
  std::optional<std::vector<GPUPerfInfo>> tryGetGPU() override { return value; }
};
struct FakeNetwork : Fake<INetworkPerfInfoProvider, std::vector<NetworkPerfInfo>> {
  std::optional<std::vector<NetworkPerfInfo>> tryGetNetwork() override { return value; }
};
struct FakeDisk : Fake<IDiskPerfInfoProvider, DiskPerfInfo> {
  std::optional<DiskPerfInfo> tryGetPerfInfo() override { return value; }
};
struct FakeMemory : Fake<IMemoryPerfInfoProvider, MemoryPerfInfo> {
  std::optional<MemoryPerfInfo> tryGetPerfInfo() override { return value; }
};
struct FakeThermal : Fake<IThermalPerfInfoProvider, ThermalPerfInfo> {
  std::optional<ThermalPerfInfo> tryGetPerfInfo() override { return value; }
};
struct FakeBattery : Fake<IBatteryPerfInfoProvider, std::vector<BatteryPerfInfo>> {
  std::optional<std::vector<BatteryPerfInfo>> tryGetPerfInfo() override { return value; }
};

// The records the C callback received, copied.
std::mutex s_mutex;
std::condition_variable s_arrived;
std::vector<device_perf_event_t> s_records;

// Runs on the source's queue while the tests read from their own thread, hence the lock. The
// record is copied because the pointer is good only during the call; the C callback carries no
// context, so the copies go to file-level variables.
void Receive(device_perf_event_t* record) {
  std::lock_guard lock(s_mutex);
  s_records.push_back(*record);
  s_arrived.notify_all();
}

class DevicePerfEventsTest : public ::testing::Test {
 protected:
  // The records outlive a fixture, so each test has to start by emptying them; the table test also
  // calls this between its cases.
  void SetUp() override {
    std::lock_guard lock(s_mutex);
    s_records.clear();
  }
  // A shared_ptr is required: startListeningAt and stopListening use weak_from_this, which gives
  // an empty pointer for an object not owned by one, and their posted work would then do nothing.
  std::shared_ptr<DevicePerfEvents> Make(device_perf_events_callback_t callback = Receive) {
    return std::make_shared<DevicePerfEvents>(cpu, gpu, network, disk, memory, thermal, battery,
                                              callback);
  }
  std::vector<device_perf_event_t> Records() {
    std::lock_guard lock(s_mutex);
    return s_records;
  }
  // Returns true as soon as count records are there, even if they came before the call, and false
  // when the limit passes first.
  bool AwaitRecords(size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(s_mutex);
    return s_arrived.wait_for(lock, limit, [&] { return s_records.size() >= count; });
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const auto& line : capture.lines()) {
      // rfind from position 0 matches only at the start of the line; 7 is the length of the prefix
      // cut off.
      if (line.rfind("error: ", 0) == 0) {
        errors.push_back(line.substr(7));
      }
    }
    return errors;
  }

  Pelmora::testing::UnifiedLogCapture capture;

 public:
  // Public because the table test's lambdas reach the fakes through a DevicePerfEventsTest
  // reference, which protected access from the derived test class would not allow.
  std::shared_ptr<FakeCPU> cpu = std::make_shared<FakeCPU>();
  std::shared_ptr<FakeGPU> gpu = std::make_shared<FakeGPU>();
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>();
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
  std::shared_ptr<FakeThermal> thermal = std::make_shared<FakeThermal>();
  std::shared_ptr<FakeBattery> battery = std::make_shared<FakeBattery>();
};

TEST_F(DevicePerfEventsTest, EveryReadingFillsItsPartOfTheRecord) {
  // The first sample is measured from a baseline of zeros: 1000 ticks, of which 300 are user, 600
  // idle and 100 system, so 40 percent are busy.
  cpu->samples = {CPUPerfInfo::make(300, 0, 600, 100)};
  std::vector<GPUPerfInfo> gpus;
  // Four GPUs, one more than the record keeps; the second gets a model name longer than its field.
  for (int i = 1; i <= 4; ++i) {
    gpus.push_back({"GPU " + std::to_string(i), 0xAB, static_cast<uint32_t>(i), 1u << 30,
                    i == 1 ? 1u : 0u, static_cast<uint32_t>(10 * i)});
  }
  gpus[1].model = std::string(300, 'x');
  gpu->value = gpus;
  network->value = {{"en0", "aa:bb", 4000000000u, 7}, {"en1", "cc:dd", 4000000000u, 8}};
  disk->value = DiskPerfInfo{1, 2, 3, 4, 286102.29};
  memory->value = MemoryPerfInfo{8589934592, 3276800000, 38.15f, 12.5f};
  thermal->value = ThermalPerfInfo{61};
  battery->value = {{"B1", 5000, 0, 0.17}, {std::string(260, 's'), -5, 0.08, 0},
                    {"B3", 1, 0, 0}, {"B4", 2, 0, 0}};
  auto source = Make();
  source->reportNow();

  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const device_perf_event_t& r = records[0];
  EXPECT_FLOAT_EQ(r.cpu_utilization.user_percent, 30.0f);
  EXPECT_FLOAT_EQ(r.cpu_utilization.system_percent, 10.0f);
  EXPECT_FLOAT_EQ(r.cpu_utilization.idle_percent, 60.0f);
  EXPECT_FLOAT_EQ(r.cpu_utilization.total_time, 40.0f);
  ASSERT_EQ(r.gpu_count, 3u);
  EXPECT_STREQ(r.gpu_utilization[0].model, "GPU 1");
  // 300 characters are cut to 255, which leaves room for the terminating null.
  EXPECT_EQ(std::strlen(r.gpu_utilization[1].model), 255u);
  EXPECT_STREQ(r.gpu_utilization[2].model, "GPU 3");
  EXPECT_EQ(r.gpu_utilization[2].device_id, 3u);
  EXPECT_EQ(r.gpu_utilization[0].integrated, 1u);
  EXPECT_EQ(r.gpu_utilization[2].utilization, 30u);
  EXPECT_EQ(r.gpu_utilization[2].total_memory, 1u << 30);
  EXPECT_EQ(r.network_info.in_errors, 4294967295u) << "the sum saturates";
  EXPECT_EQ(r.network_info.out_errors, 15u);
  EXPECT_EQ(r.disk_info.write_speed, 4u);
  EXPECT_EQ(r.disk_info.total_free_space, 286102.29);
  EXPECT_EQ(r.memory_info.committed_bytes_in_use, 3276800000u);
  EXPECT_FLOAT_EQ(r.memory_info.usage_percent, 38.15f);
  EXPECT_EQ(r.thermal_info.cpu_temperature, 61u);
  ASSERT_EQ(r.battery_count, 3u);
  EXPECT_STREQ(r.battery_info[0].serial_no, "B1");
  EXPECT_FLOAT_EQ(r.battery_info[0].discharge_rate, 0.17f);
  EXPECT_EQ(std::strlen(r.battery_info[1].serial_no), 255u);
  EXPECT_EQ(r.battery_info[1].capacity_remaining, 0u) << "a negative capacity is 0";
  EXPECT_FLOAT_EQ(r.battery_info[1].charge_rate, 0.08f);

  // The record's debug lines: the announcement, then its entries as JSON.
  const auto lines = capture.lines();
  EXPECT_THAT(lines, Contains("debug: dispatching device perf event"));
  // The deeper indent shows that the entry was logged inside a dictionary of its own, the way
  // LogRecord splits the record.
  EXPECT_THAT(lines, Contains(HasSubstr("\"thermal_info\": {\n    \"cpu_temperature\": 61")));
  EXPECT_THAT(lines, Contains(HasSubstr("\"gpu_count\": 3")));
}

// Separates a provider that fails from one that succeeds with an empty list: the latter still
// delivers a record, all zeros.
TEST_F(DevicePerfEventsTest, WhatTheProvidersLeaveOutStaysZero) {
  struct Case {
    const char* name;
    std::function<void(DevicePerfEventsTest&)> give;
    bool delivered;
  };
  const Case cases[] = {
      {"nothing at all", [](DevicePerfEventsTest&) {}, false},
      {"an empty GPU list", [](DevicePerfEventsTest& t) { t.gpu->value.emplace(); }, true},
      {"an empty battery list", [](DevicePerfEventsTest& t) { t.battery->value.emplace(); },
       true},
      {"a thermal reading", [](DevicePerfEventsTest& t) { t.thermal->value = {40}; }, true},
      {"an empty network list", [](DevicePerfEventsTest& t) { t.network->value.emplace(); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Made anew for each round, since ElementsAre below demands that the error be the one line
    // captured.
    Pelmora::testing::UnifiedLogCapture local;
    *gpu = {};
    *network = {};
    *battery = {};
    *thermal = {};
    c.give(*this);
    Make()->reportNow();
    const auto records = Records();
    ASSERT_EQ(records.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      device_perf_event_t zero;
      std::memset(&zero, 0, sizeof(zero));
      // The temperature is the one field allowed to differ, so it is copied over before the whole
      // record, counts and unused entries included, is compared with zeros.
      zero.thermal_info.cpu_temperature = records[0].thermal_info.cpu_temperature;
      EXPECT_EQ(std::memcmp(&records[0], &zero, sizeof(zero)), 0);
    } else {
      EXPECT_THAT(local.lines(), ElementsAre("error: Error: Could not create device perf event."));
    }
  }
}

TEST_F(DevicePerfEventsTest, CPUSharesCoverTheTimeSinceTheLastSuccessfulSample) {
  cpu->samples = {
      CPUPerfInfo::make(100, 0, 300, 100),  // since boot: 20 / 60 / 20
      std::nullopt,                          // failed: the baseline stays
      CPUPerfInfo::make(150, 0, 400, 150),   // over both intervals: 25 / 50 / 25
      CPUPerfInfo::make(150, 0, 400, 150),   // no tick since: zeros, not 0/0
      CPUPerfInfo::make(160, 0, 490, 150),   // 10 / 90 / 0
      CPUPerfInfo::make(10, 0, 40, 10),      // went back: zeros, and the new baseline
      CPUPerfInfo::make(20, 10, 50, 20),     // 25 / 25 / 25, nice counted in the total only
  };
  // Keeps each of the seven reports deliverable, also the one whose CPU sample fails, so that
  // record i belongs to sample i.
  thermal->value = {50};
  auto source = Make();
  for (int i = 0; i < 7; ++i) {
    source->reportNow();
  }
  struct Shares {
    float user, idle, system, busy;
  };
  // The third row spans samples 1 to 3: 200 ticks, of which 50 are user and 100 idle. The last has
  // 40 ticks since the lowered baseline, 10 of each kind, so nice time lifts the busy share to 75
  // while user and system together give 50.
  const Shares expected[] = {{20, 60, 20, 40}, {0, 0, 0, 0},   {25, 50, 25, 50}, {0, 0, 0, 0},
                             {10, 90, 0, 10},  {0, 0, 0, 0},   {25, 25, 25, 75}};
  const auto records = Records();
  ASSERT_EQ(records.size(), 7u);
  for (size_t i = 0; i < records.size(); ++i) {
    const cpu_utilization_t& shares = records[i].cpu_utilization;
    EXPECT_FLOAT_EQ(shares.user_percent, expected[i].user) << i;
    EXPECT_FLOAT_EQ(shares.idle_percent, expected[i].idle) << i;
    EXPECT_FLOAT_EQ(shares.system_percent, expected[i].system) << i;
    EXPECT_FLOAT_EQ(shares.total_time, expected[i].busy) << i;
    EXPECT_TRUE(std::isfinite(shares.user_percent)) << i;
  }
}

TEST_F(DevicePerfEventsTest, TimerReportsEveryIntervalUntilStopped) {
  thermal->value = {50};
  auto source = Make();
  source->startListeningAt(1);
  // Two records take about two seconds with this interval; the ten-second limit leaves room for a
  // slow machine.
  ASSERT_TRUE(AwaitRecords(2));
  source->stopListening();
  source->reportNow();  // queued after the stop: runs, finds no callback
  // reportNow waits for the serial queue, so by here the stop has run and the count should grow no
  // more.
  const size_t seen = Records().size();
  EXPECT_EQ(source->eventCallback(), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(Records().size(), seen) << "nothing after the stop";
}

TEST_F(DevicePerfEventsTest, ASecondStartReplacesTheFirstTimer) {
  thermal->value = {50};
  auto source = Make();
  source->startListeningAt(1);
  source->startListeningAt(3600);
  // Longer than the first interval, so a surviving one-second timer would have delivered a record
  // by the end of the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_TRUE(Records().empty()) << "the one-second timer was cancelled";
  source->stopListening();
}

TEST_F(DevicePerfEventsTest, IntervalsThatAreNotPositiveAreRefused) {
  thermal->value = {50};
  auto source = Make();
  EXPECT_FALSE(source->startListeningAt(0));
  EXPECT_FALSE(source->startListeningAt(-5));
  source->reportNow();  // the queue has run whatever was posted
  // The one record comes from reportNow itself; the refused starts added none.
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(Errors().size(), 2u);
  EXPECT_THAT(Errors(), Contains(HasSubstr("DevicePerfEvents: the interval 0")));

  // The callback slot changes for the next report.
  source->setEventCallback(nullptr);
  // setEventCallback stores at once, without the queue, so this report already finds null and the
  // count stays at 1.
  source->reportNow();
  EXPECT_EQ(Records().size(), 1u);
  source->setEventCallback(Receive);
  EXPECT_EQ(source->eventCallback(), Receive);
}

}  // namespace
